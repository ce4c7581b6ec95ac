// The compact page's alert list: newest first, unique by id when the alert has one, bounded.

export const MAX_ALERTS = 500;

export type Alert = Record<string, unknown>;

export function alertId(alert: unknown): string | undefined {
  if (alert === null || typeof alert !== "object") return undefined;
  const id = (alert as { id?: unknown }).id;
  if (id === undefined || id === null || id === "") return undefined;
  // Typed keys, so that the id 1 and the id "1" stay apart.
  return typeof id === "string" ? `s:${id}` : `j:${JSON.stringify(id)}`;
}

export class AlertList {
  private items: unknown[] = [];
  private ids = new Set<string>();

  constructor(private readonly capacity = MAX_ALERTS) {}

  /** Puts the alert first. Answers false, and changes nothing, when its id is already listed. */
  add(alert: unknown): boolean {
    const id = alertId(alert);
    if (id !== undefined) {
      if (this.ids.has(id)) return false;
      this.ids.add(id);
    }
    this.items.unshift(alert);
    while (this.items.length > this.capacity) {
      const dropped = this.items.pop();
      const droppedId = alertId(dropped);
      if (droppedId !== undefined) this.ids.delete(droppedId);
    }
    return true;
  }

  clear(): void {
    this.items = [];
    this.ids.clear();
  }

  get size(): number {
    return this.items.length;
  }

  /** A copy, newest first. */
  toArray(): unknown[] {
    return this.items.slice();
  }
}
