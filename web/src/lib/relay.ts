// The main window's side of the relay: hands alerts to the shell, one call per alert, oldest
// first, never the same id twice (of the last 2000 ids relayed); reports the connection state
// when it changes.

import { alertId } from "./alertList";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

const MAX_REMEMBERED_IDS = 2000;

function createdAt(alert: unknown): number {
  if (alert === null || typeof alert !== "object") return Number.NaN;
  const v = (alert as { created_at?: unknown }).created_at;
  return typeof v === "string" || typeof v === "number" ? new Date(v).getTime() : Number.NaN;
}

// Input may be newest first (the inbox order): sort by created_at when all parse (ties: later position is older), else reverse.
export function oldestFirst(alerts: readonly unknown[]): unknown[] {
  const times = alerts.map(createdAt);
  if (times.some((t) => Number.isNaN(t))) return alerts.slice().reverse();
  return alerts
    .map((alert, i) => ({ alert, i, t: times[i] }))
    .sort((a, b) => a.t - b.t || b.i - a.i)
    .map((e) => e.alert);
}

export interface RelayResult {
  sent: number;
  failed: string[];
}

export class Relay {
  private relayed = new Set<string>();
  // The last state the shell took, and the last one handed to it (sent or waiting its turn).
  private taken: string | null = null;
  private lastSent: string | null = null;
  // Reports go out one after another, so the shell sees every change in order.
  private reports: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly invoke: Invoke,
    private readonly onError: (message: string, err: unknown) => void = () => undefined,
  ) {}

  /** Sends every alert not relayed before; the calls are started together, oldest first. */
  async relay(alerts: readonly unknown[]): Promise<RelayResult> {
    const calls: Promise<unknown>[] = [];
    for (const alert of oldestFirst(alerts)) {
      const id = alertId(alert);
      if (id !== undefined) {
        if (this.relayed.has(id)) continue;
        this.remember(id);
      }
      calls.push(this.invoke("broadcast_alert", { alert }));
    }
    const results = await Promise.allSettled(calls);
    const failed: string[] = [];
    for (const r of results) {
      if (r.status === "rejected") {
        const text = typeof r.reason === "string" ? r.reason : String(r.reason);
        failed.push(text);
        this.onError("[relay] broadcast_alert failed:", text);
      }
    }
    return { sent: calls.length, failed };
  }

  /**
   * Reports the state when it differs from the last one sent; reports are sent one at a time,
   * in the order of the calls. A failed report is not recorded, so the next call of the same
   * state tries again. Answers whether the shell took it.
   */
  setConnectionState(state: string): Promise<boolean> {
    if (state === this.lastSent) return Promise.resolve(false);
    this.lastSent = state;
    const report = this.reports.then(async () => {
      try {
        await this.invoke("set_connection_state", { state });
      } catch (err) {
        this.onError("[relay] set_connection_state failed:", err);
        if (this.lastSent === state) this.lastSent = this.taken;
        return false;
      }
      this.taken = state;
      return true;
    });
    this.reports = report;
    return report;
  }

  get connectionState(): string | null {
    return this.taken;
  }

  /** A change of signed-in user: forget what was relayed. */
  reset(): void {
    this.relayed.clear();
  }

  private remember(id: string): void {
    this.relayed.add(id);
    if (this.relayed.size > MAX_REMEMBERED_IDS) {
      const oldest = this.relayed.values().next().value;
      if (oldest !== undefined) this.relayed.delete(oldest);
    }
  }
}
