import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  GeometrySaver,
  RESTORE_TIMEOUT_MS,
  SAVE_DEBOUNCE_MS,
  isGeometry,
  restoreAndShow,
  toLogical,
  type Geometry,
} from "../src/lib/geometry";

const G: Geometry = { x: 100, y: 50, width: 360, height: 540 };

describe("isGeometry / toLogical", () => {
  it.each([
    [G, true],
    [{ x: -1200, y: 0, width: 280, height: 360 }, true],
    [{ x: 1, y: 2, width: 0, height: 3 }, false],
    [{ x: "1", y: 2, width: 3, height: 4 }, false],
    [{ x: 1, y: 2, width: 3 }, false],
    [null, false],
    [[1, 2, 3, 4], false],
  ])("%j -> %s", (v, ok) => expect(isGeometry(v)).toBe(ok));

  it("divides by the scale factor", () => {
    expect(toLogical({ x: 300, y: 150 }, { width: 720, height: 1080 }, 2)).toEqual({ x: 150, y: 75, width: 360, height: 540 });
    expect(toLogical({ x: 3, y: 4 }, { width: 5, height: 6 }, 0)).toEqual({ x: 3, y: 4, width: 5, height: 6 });
  });
});

describe("restoreAndShow", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("applies the stored geometry, then shows", async () => {
    const order: string[] = [];
    const shown = restoreAndShow({
      readGeometry: async () => G,
      applyGeometry: async (g) => void order.push(`apply ${g.x},${g.y},${g.width},${g.height}`),
      show: async () => void order.push("show"),
    });
    await expect(shown).resolves.toBe(true);
    expect(order).toEqual(["apply 100,50,360,540", "show"]);
  });

  it.each([
    ["absent", undefined],
    ["malformed", { x: 1 }],
  ])("skips an %s geometry and shows", async (_what, stored) => {
    const apply = vi.fn(async () => undefined);
    const show = vi.fn(async () => undefined);
    await expect(restoreAndShow({ readGeometry: async () => stored, applyGeometry: apply, show })).resolves.toBe(true);
    expect(apply).not.toHaveBeenCalled();
    expect(show).toHaveBeenCalledTimes(1);
  });

  it("goes on after 1,500 ms when applying does not finish", async () => {
    const show = vi.fn(async () => undefined);
    const log = vi.fn();
    const done = restoreAndShow({ readGeometry: () => new Promise(() => undefined), applyGeometry: vi.fn(), show, log });
    await vi.advanceTimersByTimeAsync(RESTORE_TIMEOUT_MS - 1);
    expect(show).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(done).resolves.toBe(true);
    expect(show).toHaveBeenCalledTimes(1);
    expect(RESTORE_TIMEOUT_MS).toBe(1500);
  });

  it("shows even when applying fails", async () => {
    const show = vi.fn(async () => undefined);
    const log = vi.fn();
    await restoreAndShow({ readGeometry: async () => G, applyGeometry: () => Promise.reject("PiP window not found"), show, log });
    expect(show).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith(expect.stringContaining("[pip]"), "PiP window not found");
  });

  it("tries show a second time 100 ms after a failure, and no third time", async () => {
    const show = vi.fn(() => Promise.reject("PiP window not found"));
    const done = restoreAndShow({ readGeometry: async () => undefined, applyGeometry: vi.fn(), show, log: vi.fn() });
    await vi.advanceTimersByTimeAsync(0);
    expect(show).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(99);
    expect(show).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(done).resolves.toBe(false);
    expect(show).toHaveBeenCalledTimes(2);
  });

  it("a second show that succeeds answers true", async () => {
    const show = vi.fn().mockRejectedValueOnce("busy").mockResolvedValueOnce(null);
    const done = restoreAndShow({ readGeometry: async () => undefined, applyGeometry: vi.fn(), show, log: vi.fn() });
    await vi.advanceTimersByTimeAsync(100);
    await expect(done).resolves.toBe(true);
  });
});

describe("GeometrySaver", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function make(current: { g: Geometry }) {
    const persist = vi.fn(async (_g: Geometry) => undefined);
    const saver = new GeometrySaver({
      measure: async () => current.g,
      persist,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    return { saver, persist };
  }

  it("saves once, 500 ms after the last change", async () => {
    const current = { g: G };
    const { saver, persist } = make(current);
    saver.changed();
    await vi.advanceTimersByTimeAsync(300);
    saver.changed();
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS - 1);
    expect(persist).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(persist).toHaveBeenCalledTimes(1);
    expect(persist).toHaveBeenCalledWith(G);
  });

  it("does not write a geometry equal to the last saved one", async () => {
    const current = { g: G };
    const { saver, persist } = make(current);
    saver.baseline(G);
    saver.observed(G);
    saver.changed();
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS * 2);
    expect(persist).not.toHaveBeenCalled();
    current.g = { ...G, x: 101 };
    saver.observed(current.g);
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(persist).toHaveBeenCalledWith({ ...G, x: 101 });
  });

  it("a failed write is logged and retried on the next change", async () => {
    const log = vi.fn();
    const persist = vi.fn().mockRejectedValueOnce("disk full").mockResolvedValueOnce(undefined);
    const saver = new GeometrySaver({
      measure: async () => G,
      persist,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      log,
    });
    await expect(saver.flush()).resolves.toBe(false);
    expect(log).toHaveBeenCalledWith("[pip] saving geometry failed:", "disk full");
    await expect(saver.flush()).resolves.toBe(true);
    expect(saver.lastSaved).toEqual(G);
  });
});
