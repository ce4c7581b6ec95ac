// The compact page's rendered list. A new alert becomes one list item at the top and items past
// the cap go away; alerts arriving together are drawn once, at the next frame. An alert whose
// id is already listed costs a set look-up and nothing else.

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

export class CompactList {
  private readonly alerts: AlertList;
  // Alerts listed since the last drawing, newest at the top; never more than the cap.
  private undrawn = 0;
  private cleared = false;
  private frameRequested = false;

  constructor(
    private readonly list: HTMLElement,
    private readonly empty: HTMLElement,
    private readonly frames: FrameScheduler = animationFrames,
    private readonly capacity = MAX_ALERTS,
  ) {
    this.alerts = new AlertList(capacity);
    this.draw();
  }

  /** Lists the alert and schedules its drawing. False, with nothing done, when its id is listed. */
  add(alert: unknown): boolean {
    if (!this.alerts.add(alert)) return false;
    if (this.undrawn < this.capacity) this.undrawn += 1;
    this.schedule();
    return true;
  }

  clear(): void {
    this.alerts.clear();
    this.undrawn = 0;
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

  /** Brings the DOM up to date now (the scheduled frame does this). */
  draw(): void {
    this.frameRequested = false;
    if (this.cleared) {
      this.list.replaceChildren();
      this.cleared = false;
    }
    if (this.undrawn > 0) {
      const fresh = document.createDocumentFragment();
      for (let i = 0; i < this.undrawn; i++) fresh.append(alertItem(this.alerts.at(i)));
      this.list.prepend(fresh);
      this.undrawn = 0;
    }
    while (this.list.childElementCount > this.alerts.size) this.list.lastElementChild?.remove();
    this.empty.hidden = this.alerts.size > 0;
  }

  private schedule(): void {
    if (this.frameRequested) return;
    this.frameRequested = true;
    this.frames.request(() => this.draw());
  }
}
