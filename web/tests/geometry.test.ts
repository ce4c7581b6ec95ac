import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  GeometrySaver,
  RESTORE_TIMEOUT_MS,
  SAVE_DEBOUNCE_MS,
  isGeometry,
  restoreAndShow,
  restoreShowAndTrack,
  retryingLoad,
  toGeometry,
  type Geometry,
} from "../src/lib/geometry";

const G: Geometry = { x: 100, y: 50, width: 360, height: 540 };

describe("isGeometry / toGeometry", () => {
  it.each([
    [G, true],
    [{ x: -1200, y: 0, width: 280, height: 360 }, true],
    [{ x: 1, y: 2, width: 0, height: 3 }, false],
    [{ x: "1", y: 2, width: 3, height: 4 }, false],
    [{ x: 1, y: 2, width: 3 }, false],
    [null, false],
    [[1, 2, 3, 4], false],
  ])("%j -> %s", (v, ok) => expect(isGeometry(v)).toBe(ok));

  it("takes a position and size at scale 1 as they are, rounded", () => {
    expect(toGeometry({ x: 300, y: 150 }, { width: 720, height: 1080 })).toEqual({ x: 300, y: 150, width: 720, height: 1080 });
    expect(toGeometry({ x: -1200.4, y: 3.6 }, { width: 280.5, height: 360 })).toEqual({ x: -1200, y: 4, width: 281, height: 360 });
  });

  it("turns the physical answers into logical pixels with the scale factor", () => {
    expect(toGeometry({ x: 3056, y: 888 }, { width: 720, height: 1080 }, 2)).toEqual({ x: 1528, y: 444, width: 360, height: 540 });
    expect(toGeometry({ x: 1332, y: 126 }, { width: 540, height: 810 }, 1.5)).toEqual({ x: 888, y: 84, width: 360, height: 540 });
    expect(toGeometry({ x: 10, y: 20 }, { width: 30, height: 40 }, 0)).toEqual({ x: 10, y: 20, width: 30, height: 40 });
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
    saver.changed();
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS * 2);
    expect(persist).not.toHaveBeenCalled();
    current.g = { ...G, x: 101 };
    saver.changed();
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

  it("runs flushes one after another, so an older measurement is never written after a newer one", async () => {
    const older: Geometry = { ...G, x: 1 };
    const newer: Geometry = { ...G, x: 2 };
    const pending: ((g: Geometry) => void)[] = [];
    const measure = vi.fn(() => new Promise<Geometry>((resolve) => pending.push(resolve)));
    const written: Geometry[] = [];
    const saver = new GeometrySaver({
      measure,
      persist: async (g) => void written.push(g),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    const first = saver.flush();
    const second = saver.flush();
    await vi.advanceTimersByTimeAsync(0);
    expect(measure).toHaveBeenCalledTimes(1); // the second waits for the first to finish
    pending[0](older);
    await expect(first).resolves.toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(measure).toHaveBeenCalledTimes(2);
    pending[1](newer);
    await expect(second).resolves.toBe(true);
    expect(written).toEqual([older, newer]);
    expect(saver.lastSaved).toEqual(newer);
  });

  it("a failed flush does not stop the next one in line", async () => {
    const persist = vi.fn().mockRejectedValueOnce("disk full").mockResolvedValueOnce(undefined);
    const saver = new GeometrySaver({
      measure: async () => G,
      persist,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      log: vi.fn(),
    });
    const results = await Promise.all([saver.flush(), saver.flush()]);
    expect(results).toEqual([false, true]);
  });
});

describe("retryingLoad", () => {
  it("tries a failed store load again on the next save, so geometry is saved again", async () => {
    const saved: Geometry[] = [];
    const load = vi
      .fn<() => Promise<{ save(g: Geometry): void }>>()
      .mockRejectedValueOnce("failed to load store pip-state.json: parse error")
      .mockResolvedValue({ save: (g) => saved.push(g) });
    const openStore = retryingLoad(load);
    const log = vi.fn();
    let current = G;
    const saver = new GeometrySaver({
      measure: async () => current,
      persist: async (g) => (await openStore()).save(g),
      setTimer: () => undefined,
      clearTimer: () => undefined,
      log,
    });
    expect(await saver.flush()).toBe(false);
    expect(log).toHaveBeenCalledWith("[pip] saving geometry failed:", "failed to load store pip-state.json: parse error");
    current = { ...G, x: 200 };
    expect(await saver.flush()).toBe(true);
    current = { ...G, x: 300 };
    expect(await saver.flush()).toBe(true);
    expect(saved).toEqual([{ ...G, x: 200 }, { ...G, x: 300 }]);
    // Once loaded, the store is kept.
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("shares one load between callers while it is out", async () => {
    let resolve!: (v: number) => void;
    const load = vi.fn(() => new Promise<number>((r) => (resolve = r)));
    const open = retryingLoad(load);
    const a = open();
    const b = open();
    resolve(7);
    expect(await a).toBe(7);
    expect(await b).toBe(7);
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe("restoreShowAndTrack", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A window at `current.g` whose moves reach the page through `onMove`; `steps` records the order.
  function track(current: { g: Geometry }, stored: unknown, onShow: () => void = () => undefined) {
    const steps: string[] = [];
    const persist = vi.fn(async (_g: Geometry) => undefined);
    const measure = async () => ({ ...current.g });
    const saver = new GeometrySaver({
      measure,
      persist,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    });
    let onMove: (() => void) | undefined;
    const shown = restoreShowAndTrack({
      saver,
      measure,
      listenMoves: async (cb) => {
        steps.push("listen");
        onMove = cb;
      },
      readGeometry: async () => {
        steps.push("read");
        return stored;
      },
      applyGeometry: async (g) => {
        steps.push("apply");
        current.g = g;
        onMove?.();
      },
      show: async () => {
        steps.push("show");
        onShow();
      },
    });
    return { steps, persist, shown, move: (g: Geometry) => ((current.g = g), onMove?.()) };
  }

  it("listens for moves before restoring, and saves a move made right after showing", async () => {
    const current = { g: { ...G, x: 1528, y: 444 } };
    const moved: Geometry = { ...G, x: 200, y: 150 };
    let t!: ReturnType<typeof track>;
    t = track(current, G, () => t.move(moved));
    await expect(t.shown).resolves.toBe(true);
    expect(t.steps).toEqual(["listen", "read", "apply", "show"]);
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(t.persist).toHaveBeenCalledTimes(1);
    expect(t.persist).toHaveBeenCalledWith(moved);
  });

  it("does not save the restored geometry or the place it was shown at", async () => {
    const current = { g: { ...G, x: 1528, y: 444 } };
    const t = track(current, G);
    await expect(t.shown).resolves.toBe(true);
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS * 2);
    expect(t.persist).not.toHaveBeenCalled();
    const later: Geometry = { ...G, x: 7 };
    t.move(later);
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(t.persist).toHaveBeenCalledWith(later);
  });
});
