// The one global the desktop shell injects into the pages of its own origin. Only the bridge
// modules touch it; its absence means the page runs in a plain browser.

export interface IpcEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface HarveloIpc {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  transformCallback(cb: (event: IpcEvent) => void): number;
  unregisterCallback(id: number): void;
  readonly label: string;
}

export const NOT_DESKTOP = "not running in the desktop shell";

export function ipc(): HarveloIpc | undefined {
  const ipcObject = (globalThis as { __harvelo_ipc?: HarveloIpc }).__harvelo_ipc;
  return ipcObject && typeof ipcObject.invoke === "function" ? ipcObject : undefined;
}

export function isDesktop(): boolean {
  return ipc() !== undefined;
}

/** Turns whatever a failed call rejected with into the error text the callers expect. */
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}
