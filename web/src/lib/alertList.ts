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
  // A ring of at most `capacity` entries: `head` is the slot of the newest one.
  private slots: unknown[] = [];
  private head = -1;
  private count = 0;
  private ids = new Set<string>();

  constructor(private readonly capacity = MAX_ALERTS) {}

  /** Puts the alert first. Answers false, and changes nothing, when its id is already listed. */
  add(alert: unknown): boolean {
    const id = alertId(alert);
    if (id !== undefined) {
      if (this.ids.has(id)) return false;
      this.ids.add(id);
    }
    this.head = (this.head + 1) % this.capacity;
    if (this.count === this.capacity) {
      const droppedId = alertId(this.slots[this.head]);
      if (droppedId !== undefined) this.ids.delete(droppedId);
    } else {
      this.count += 1;
    }
    this.slots[this.head] = alert;
    return true;
  }

  clear(): void {
    this.slots = [];
    this.head = -1;
    this.count = 0;
    this.ids.clear();
  }

  get size(): number {
    return this.count;
  }

  /** The alert at `index`, 0 being the newest. */
  at(index: number): unknown {
    if (index < 0 || index >= this.count) return undefined;
    return this.slots[(this.head - index + this.capacity) % this.capacity];
  }

  /** A copy, newest first. */
  toArray(): unknown[] {
    const out = new Array<unknown>(this.count);
    for (let i = 0; i < this.count; i++) out[i] = this.at(i);
    return out;
  }
}
