// The compact page's rendered list. A new alert becomes one list item at the top and items past
// the cap go away; alerts arriving together are drawn together, at the next frame (a long run
// over the next few frames). An alert whose id is already listed costs a set look-up and
// nothing else.

import { AlertList, MAX_ALERTS } from "./alertList";
import { el, field, formatTime } from "./dom";

export interface FrameScheduler {
  /** Runs `fn` before the next paint (or soon, when the page is not painted). */
  request(fn: () => void): void;
}

export const animationFrames: FrameScheduler = {
  request(fn) {
    // A hidden page gets no frames; keep its list current all the same.
    if (document.hidden || typeof requestAnimationFrame !== "function") setTimeout(fn, 0);
    else requestAnimationFrame(() => fn());
  },
};

export function alertItem(alert: unknown): HTMLLIElement {
  return el(
    "li",
    { class: "pip-alert" },
    el("span", { class: "symbol" }, field(alert, "symbol")),
    el("span", { class: "type" }, field(alert, "type")),
    el("time", { class: "time", datetime: field(alert, "created_at") }, formatTime((alert as { created_at?: unknown })?.created_at)),
  );
}

// New items laid out in one frame, at most: laying out an item costs a good fraction of a
// millisecond, so a run of hundreds drawn at once would hold the page up for a long moment. A
// longer run is drawn over the next frames, oldest first, so that the list shown is always the
// list as it was at some moment, only a few frames late.
export const MAX_ITEMS_PER_FRAME = 8;

export class CompactList {
  private readonly alerts: AlertList;
  // Alerts listed and not drawn yet, oldest first. Past the cap, the oldest of them are dropped
  // (in bulk, and then every item shown goes too).
  private undrawn: unknown[] = [];
  private cleared = false;
  private frameRequested = false;

  constructor(
    private readonly list: HTMLElement,
    private readonly empty: HTMLElement,
    private readonly frames: FrameScheduler = animationFrames,
    private readonly capacity = MAX_ALERTS,
    private readonly itemsPerFrame = MAX_ITEMS_PER_FRAME,
  ) {
    this.alerts = new AlertList(capacity);
    this.draw();
  }

  /** Lists the alert and schedules its drawing. False, with nothing done, when its id is listed. */
  add(alert: unknown): boolean {
    if (!this.alerts.add(alert)) return false;
    this.undrawn.push(alert);
    if (this.undrawn.length >= 2 * this.capacity) {
      this.undrawn.splice(0, this.undrawn.length - this.capacity);
      this.cleared = true;
    }
    this.schedule();
    return true;
  }

  clear(): void {
    this.alerts.clear();
    this.undrawn = [];
    this.cleared = true;
    this.schedule();
  }

  get size(): number {
    return this.alerts.size;
  }

  /** The listed alerts, newest first. */
  toArray(): unknown[] {
    return this.alerts.toArray();
  }

  /**
   * Lays out one sample item out of sight, ahead of the first alert: the first item drawn pays
   * for the styles, font faces and time formatter it needs, which holds up the page for tens of
   * milliseconds.
   */
  warmUp(): void {
    const sample = alertItem({ symbol: "ES", type: "proximity", created_at: Date.now() });
    sample.setAttribute("aria-hidden", "true");
    sample.style.position = "absolute";
    sample.style.visibility = "hidden";
    sample.style.pointerEvents = "none";
    this.list.append(sample);
    void sample.getBoundingClientRect();
    sample.remove();
  }

  /** Brings the DOM up to date now (the scheduled frames do this, a few items at a time). */
  draw(): void {
    while (this.drawSome(Infinity));
  }

  // Draws up to `limit` of the undrawn alerts; answers whether some are left.
  private drawSome(limit: number): boolean {
    this.frameRequested = false;
    if (this.cleared) {
      this.list.replaceChildren();
      this.cleared = false;
    }
    if (this.undrawn.length > this.capacity) {
      // Alerts that never were drawn went past the cap, and every item shown with them.
      this.undrawn.splice(0, this.undrawn.length - this.capacity);
      this.list.replaceChildren();
    }
    const run = this.undrawn.splice(0, Math.min(limit, this.undrawn.length));
    if (run.length > 0) {
      const fresh = document.createDocumentFragment();
      for (let i = run.length - 1; i >= 0; i--) fresh.append(alertItem(run[i]));
      this.list.prepend(fresh);
    }
    while (this.list.childElementCount > this.capacity) this.list.lastElementChild?.remove();
    this.empty.hidden = this.alerts.size > 0;
    return this.undrawn.length > 0;
  }

  private schedule(): void {
    if (this.frameRequested) return;
    this.frameRequested = true;
    this.frames.request(() => {
      if (this.drawSome(this.itemsPerFrame)) this.schedule();
    });
  }
}
