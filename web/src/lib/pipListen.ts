// The compact page subscribes to its events, then announces itself with `pip_ready`, upon which the
// shell sends the alerts it held back. Without the alert or connection-state subscription nobody
// would receive them, so the page then stays silent instead.

export interface Subscription {
  name: string;
  handler(payload: unknown): void;
  /** When true, a failed subscription keeps the page from announcing itself. */
  required: boolean;
}

export interface ListenDeps {
  listen(name: string, handler: (payload: unknown) => void): Promise<unknown>;
  ready(): Promise<unknown>;
  logError(message: string, err: unknown): void;
}

/** Subscribes to every event together; answers whether `ready` was called (and succeeded). */
export async function listenThenReady(deps: ListenDeps, subscriptions: readonly Subscription[]): Promise<boolean> {
  const results = await Promise.allSettled(subscriptions.map((s) => deps.listen(s.name, s.handler)));
  let complete = true;
  results.forEach((r, i) => {
    if (r.status === "fulfilled") return;
    const s = subscriptions[i];
    if (s.required) {
      complete = false;
      deps.logError("[pip] subscribe failed:", r.reason);
    } else {
      deps.logError(`[pip] listen ${s.name} failed:`, r.reason);
    }
  });
  if (!complete) return false;
  try {
    await deps.ready();
    return true;
  } catch (err) {
    deps.logError("[pip] pip_ready failed:", err);
    return false;
  }
}
