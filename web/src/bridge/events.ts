import { NOT_DESKTOP, ipc } from "./ipc";
import { invoke, warnNotDesktop } from "./core";

export type EventTarget = { kind: "Any" } | { kind: "WebviewWindow"; label: string };
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

export interface ListenOptions {
  target?: EventTarget | string;
}

function normalizeTarget(target: EventTarget | string | undefined): EventTarget {
  if (target === undefined) return { kind: "Any" };
  if (typeof target === "string") return { kind: "WebviewWindow", label: target };
  return target;
}

/**
 * Subscribes to a shell event. Resolves with a function that removes the subscription; calling
 * it more than once does nothing after the first time.
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const channel = ipc();
  if (!channel) {
    warnNotDesktop();
    throw NOT_DESKTOP;
  }
  const handlerId = channel.transformCallback((e) => handler(e as BridgeEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: normalizeTarget(options.target),
      handler: handlerId,
    });
  } catch (err) {
    channel.unregisterCallback(handlerId);
    throw err;
  }
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    channel.unregisterCallback(handlerId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

/** Like listen, but the handler runs for the first delivery only. */
export async function once<T = unknown>(event: string, handler: EventHandler<T>, options?: ListenOptions): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      handler(e);
      void unlisten?.().catch(() => undefined);
    },
    options,
  );
  return unlisten;
}

/** Sends an event to every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the windows of one label. */
export async function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target: normalizeTarget(target), event, payload: payload ?? null });
}
