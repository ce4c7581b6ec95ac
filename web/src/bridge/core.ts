import { NOT_DESKTOP, errorText, ipc, isDesktop } from "./ipc";

export { isDesktop, NOT_DESKTOP };

let warned = false;

/** Logs once per page that desktop calls are skipped. */
export function warnNotDesktop(prefix = "bridge"): void {
  if (warned) return;
  warned = true;
  console.warn(`[${prefix}] ${NOT_DESKTOP}`);
}

/** For tests: lets the next call outside the desktop warn again. */
export function resetNotDesktopWarning(): void {
  warned = false;
}

/**
 * Calls a command of the shell. Resolves with its JSON answer; rejects with the error text
 * (always a string), also outside the desktop web view.
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const channel = ipc();
  if (!channel) {
    warnNotDesktop();
    throw NOT_DESKTOP;
  }
  try {
    return (await (args === undefined ? channel.invoke(cmd) : channel.invoke(cmd, args))) as T;
  } catch (err) {
    throw errorText(err);
  }
}

/** Label of the window that holds this page ("main", "pip"), or undefined outside the desktop. */
export function currentLabel(): string | undefined {
  return ipc()?.label;
}
