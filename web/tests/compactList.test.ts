// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { MAX_ALERTS } from "../src/lib/alertList";
import { CompactList, MAX_ITEMS_PER_FRAME, alertItem, type FrameScheduler } from "../src/lib/compactList";
import { el, formatTime } from "../src/lib/dom";

// Frames run only when the test says so.
class ManualFrames implements FrameScheduler {
  queue: (() => void)[] = [];
  request(fn: () => void): void {
    this.queue.push(fn);
  }
  run(): void {
    const due = this.queue;
    this.queue = [];
    for (const fn of due) fn();
  }
  /** Runs frames until none is asked for; answers how many ran. */
  runAll(): number {
    let count = 0;
    for (; this.queue.length > 0; count++) this.run();
    return count;
  }
}

function setup() {
  const list = el("ul", { class: "pip-list", id: "pip-alerts" });
  const empty = el("p", { class: "pip-empty" }, "No alerts yet");
  const frames = new ManualFrames();
  const view = new CompactList(list, empty, frames);
  return { list, empty, frames, view };
}

// What the page drew before it became incremental: every listed alert rebuilt, newest first.
function fullRender(alerts: unknown[]): string {
  const list = el("ul", { class: "pip-list", id: "pip-alerts" });
  for (const alert of alerts) {
    list.append(
      el(
        "li",
        { class: "pip-alert" },
        el("span", { class: "symbol" }, alert && typeof alert === "object" ? String((alert as { symbol?: unknown }).symbol ?? "") : ""),
        el("span", { class: "type" }, alert && typeof alert === "object" ? String((alert as { type?: unknown }).type ?? "") : ""),
        el(
          "time",
          { class: "time", datetime: alert && typeof alert === "object" ? String((alert as { created_at?: unknown }).created_at ?? "") : "" },
          formatTime((alert as { created_at?: unknown } | null)?.created_at),
        ),
      ),
    );
  }
  return list.outerHTML;
}

const alert = (i: number, extra: Record<string, unknown> = {}) => ({
  id: `a${i}`,
  symbol: i % 2 ? "ES" : "NQ",
  type: "proximity",
  created_at: new Date(Date.UTC(2026, 0, 1, 10, 0, i % 60)).toISOString(),
  ...extra,
});

describe("CompactList", () => {
  it("starts empty with the empty note shown", () => {
    const { list, empty } = setup();
    expect(list.childElementCount).toBe(0);
    expect(empty.hidden).toBe(false);
  });

  it("draws once per frame, newest first, and the DOM matches a full rebuild", () => {
    const { list, empty, frames, view } = setup();
    for (let i = 0; i < 3; i++) view.add(alert(i));
    expect(frames.queue).toHaveLength(1);
    expect(list.childElementCount).toBe(0);
    frames.run();
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
    expect([...list.querySelectorAll(".symbol")].map((n) => n.textContent)).toEqual(["NQ", "ES", "NQ"]);
    expect(empty.hidden).toBe(true);

    view.add(alert(3));
    frames.run();
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
  });

  it("keeps the first copy of an id and schedules nothing for a repeat", () => {
    const { list, frames, view } = setup();
    expect(view.add(alert(1, { symbol: "CL" }))).toBe(true);
    frames.run();
    const first = list.firstElementChild;
    expect(view.add(alert(1, { symbol: "GC" }))).toBe(false);
    expect(frames.queue).toHaveLength(0);
    expect(list.childElementCount).toBe(1);
    expect(list.firstElementChild).toBe(first);
    expect(list.querySelector(".symbol")?.textContent).toBe("CL");
  });

  it("reuses the items already drawn and adds one per new alert", () => {
    const { list, frames, view } = setup();
    view.add(alert(1));
    frames.run();
    const drawn = list.firstElementChild;
    view.add(alert(2));
    frames.run();
    expect(list.childElementCount).toBe(2);
    expect(list.children[1]).toBe(drawn);
  });

  it.each([
    ["across frames", 1],
    ["in one frame", MAX_ALERTS + 40],
    ["in a burst of many frames' worth", 7],
  ])("holds at most 500 items, %s, matching a full rebuild", { timeout: 60_000 }, (_what, perFrame) => {
    const { list, frames, view } = setup();
    const total = MAX_ALERTS + 213;
    for (let i = 0; i < total; i++) {
      view.add(alert(i));
      if ((i + 1) % perFrame === 0) frames.run();
    }
    frames.runAll();
    expect(view.size).toBe(MAX_ALERTS);
    expect(list.childElementCount).toBe(MAX_ALERTS);
    expect((view.toArray()[0] as { id: string }).id).toBe(`a${total - 1}`);
    expect((view.toArray()[MAX_ALERTS - 1] as { id: string }).id).toBe(`a${total - MAX_ALERTS}`);
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
  });

  it("draws a long run over several frames, oldest first, showing an earlier list in between", () => {
    const { list, frames, view } = setup();
    const states: unknown[][] = [];
    for (let i = 0; i < 30; i++) view.add(alert(i));
    frames.runAll();
    const run = 2 * MAX_ITEMS_PER_FRAME + 7;
    for (let i = 30; i < 30 + run; i++) {
      view.add(alert(i));
      states.push(view.toArray());
    }
    for (let drawn = MAX_ITEMS_PER_FRAME; drawn < run; drawn += MAX_ITEMS_PER_FRAME) {
      expect(frames.queue).toHaveLength(1);
      frames.run();
      expect(list.outerHTML).toBe(fullRender(states[drawn - 1]));
    }
    expect(frames.runAll()).toBe(1);
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
    expect(frames.queue).toHaveLength(0);
  });

  it("draws only the newest alerts of a run far longer than the list", () => {
    const { list, frames, view } = setup();
    for (let i = 0; i < 10; i++) view.add(alert(i));
    frames.run();
    for (let i = 10; i < 10 + 3 * MAX_ALERTS; i++) view.add(alert(i));
    expect(frames.runAll()).toBe(Math.ceil(MAX_ALERTS / MAX_ITEMS_PER_FRAME));
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
  });

  it("draw brings the list up to date at once", () => {
    const { list, view } = setup();
    for (let i = 0; i < 3 * MAX_ITEMS_PER_FRAME; i++) view.add(alert(i));
    view.draw();
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
  });

  it("warm-up leaves the list and its frames as they were", () => {
    const { list, empty, frames, view } = setup();
    view.add(alert(1));
    frames.run();
    const before = list.outerHTML;
    view.warmUp();
    expect(list.outerHTML).toBe(before);
    expect(frames.queue).toHaveLength(0);
    expect(empty.hidden).toBe(true);
  });

  it("lets an id that fell off the end come back", () => {
    const { frames, view } = setup();
    for (let i = 0; i <= MAX_ALERTS; i++) view.add(alert(i));
    expect(view.add(alert(0))).toBe(true);
    expect(view.add(alert(MAX_ALERTS))).toBe(false);
    frames.run();
  });

  it("clear empties the list, also with alerts waiting for their frame", () => {
    const { list, empty, frames, view } = setup();
    view.add(alert(1));
    frames.run();
    view.add(alert(2));
    view.clear();
    frames.run();
    expect(list.childElementCount).toBe(0);
    expect(empty.hidden).toBe(false);
    view.add(alert(1));
    view.add(alert(3));
    view.clear();
    view.add(alert(4));
    frames.run();
    expect(list.outerHTML).toBe(fullRender([alert(4)]));
  });

  it("draws alerts without an id or that are not objects the way it always did", () => {
    const { list, frames, view } = setup();
    for (const a of [5, null, "text", { symbol: "ZB" }, { symbol: "ZB" }, { id: 1, created_at: "not a date" }]) view.add(a);
    frames.run();
    expect(view.size).toBe(6);
    expect(list.outerHTML).toBe(fullRender(view.toArray()));
    expect(list.firstElementChild?.querySelector("time")?.textContent).toBe("not a date");
  });
});

describe("alertItem", () => {
  it("builds the item from text only", () => {
    const item = alertItem({ symbol: "<b>ES</b>", type: "x", created_at: 0 });
    expect(item.querySelector("b")).toBeNull();
    expect(item.querySelector(".symbol")?.textContent).toBe("<b>ES</b>");
  });
});

describe("formatTime", () => {
  it("formats like toLocaleTimeString with hours, minutes and seconds", () => {
    for (const t of ["2026-01-01T10:00:00Z", "2026-06-30T23:59:59.999Z", 0, 1_700_000_000_000]) {
      expect(formatTime(t)).toBe(new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" }));
    }
  });

  it("answers an empty text for a missing time and the text itself for one it cannot read", () => {
    expect(formatTime(undefined)).toBe("");
    expect(formatTime({})).toBe("");
    expect(formatTime("soon")).toBe("soon");
  });
});
