// Every desktop call of the pages goes through here: test for the shell, load the bridge module on
// demand, log a failure with a bracketed prefix and carry on with a fallback.

export function inDesktop(): boolean {
  const channel = (globalThis as { __harvelo_ipc?: { invoke?: unknown } }).__harvelo_ipc;
  return typeof channel?.invoke === "function";
}

export const bridge = {
  core: () => import("../bridge/core"),
  events: () => import("../bridge/events"),
  window: () => import("../bridge/window"),
  app: () => import("../bridge/app"),
  log: () => import("../bridge/log"),
  store: () => import("../bridge/store"),
};

const warnedPrefixes = new Set<string>();

export function warnOutsideDesktop(prefix: string): void {
  if (warnedPrefixes.has(prefix)) return;
  warnedPrefixes.add(prefix);
  console.warn(`[${prefix}] not running in the desktop shell`);
}

/**
 * Runs a desktop call when the page is inside the desktop web view. Outside it, or when the call
 * fails, logs and answers the fallback instead.
 */
export async function guarded<T>(prefix: string, what: string, run: () => Promise<T>, fallback: T): Promise<T> {
  if (!inDesktop()) {
    warnOutsideDesktop(prefix);
    return fallback;
  }
  try {
    return await run();
  } catch (err) {
    console.error(`[${prefix}] ${what} failed:`, err);
    return fallback;
  }
}

/** Calls one of the shell's commands; rejects with the error text, also outside the desktop. */
export async function command<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const core = await bridge.core();
  return core.invoke<T>(cmd, args);
}
