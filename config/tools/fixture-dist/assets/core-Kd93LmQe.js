export function ready() {
  return window.__harvelo_ipc ? window.__harvelo_ipc.invoke("plugin:app|version") : Promise.resolve(null);
}
