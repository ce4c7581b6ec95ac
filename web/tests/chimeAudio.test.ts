import { afterEach, describe, expect, it, vi } from "vitest";
import { scheduleChime, type ChimeAudioContext } from "../src/lib/chimeAudio";

interface Osc {
  type: string;
  frequency: { value: number };
  start?: number;
  stop?: number;
  gain?: Gain;
}
interface Gain {
  automation: [string, number, number][];
  value: number;
}

function fakeContext(now: number) {
  const oscillators: Osc[] = [];
  const ctx: ChimeAudioContext = {
    currentTime: now,
    destination: "out",
    createOscillator() {
      const o: Osc = { type: "", frequency: { value: 0 } };
      oscillators.push(o);
      return {
        get type() {
          return o.type;
        },
        set type(t: string) {
          o.type = t;
        },
        frequency: o.frequency,
        connect: (g: unknown) => {
          o.gain = (g as { _g: Gain })._g;
          return g;
        },
        start: (t: number) => void (o.start = t),
        stop: (t: number) => void (o.stop = t),
      };
    },
    createGain() {
      const g: Gain = { automation: [], value: 1 };
      return {
        _g: g,
        gain: {
          value: 1,
          setValueAtTime: (v: number, t: number) => g.automation.push(["set", v, t]),
          linearRampToValueAtTime: (v: number, t: number) => g.automation.push(["ramp", v, t]),
        },
        connect: (n: unknown) => n,
      } as unknown as ReturnType<ChimeAudioContext["createGain"]>;
    },
  };
  return { ctx, oscillators };
}

describe("scheduleChime", () => {
  it("plays 1800 Hz for 40 ms with a 2 ms fade-in to 0.18, then 1200 Hz for 75 ms at 0.12", () => {
    const { ctx, oscillators } = fakeContext(10);
    const end = scheduleChime(ctx);
    expect(oscillators).toHaveLength(2);
    const [a, b] = oscillators;
    const t0 = a.start!;
    expect(t0).toBeGreaterThanOrEqual(10);
    expect(a.type).toBe("sine");
    expect(a.frequency.value).toBe(1800);
    expect(a.stop! - t0).toBeCloseTo(0.04, 9);
    expect(a.gain!.automation).toEqual([
      ["set", 0, t0],
      ["ramp", 0.18, t0 + 0.002],
    ]);
    expect(b.type).toBe("sine");
    expect(b.frequency.value).toBe(1200);
    expect(b.start).toBeCloseTo(a.stop!, 9);
    expect(b.stop! - b.start!).toBeCloseTo(0.075, 9);
    expect(b.gain!.automation).toEqual([["set", 0.12, b.start]]);
    expect(end - t0).toBeCloseTo(0.115, 9);
  });
});

describe("the page's audio context", () => {
  type Made = {
    state: string;
    resumed: number;
    suspended: number;
    closed: number;
    /** Ends a suspension under way (with `slowSuspend`). */
    finishSuspend?: () => void;
    /** The context's state, and whether a suspension was under way, as each sound was made. */
    madeWhile: string[];
    ctx: ChimeAudioContext;
    oscillators: Osc[];
  };

  async function freshModule() {
    vi.resetModules();
    return import("../src/lib/chimeAudio");
  }

  // Like the engine's: a suspension or a resumption takes effect when its promise settles, and a
  // resumption asked for during a suspension waits for it.
  function stubAudioContext(state = "running", { slowSuspend = false } = {}) {
    const made: Made[] = [];
    class FakeAudioContext {
      constructor() {
        const { ctx, oscillators } = fakeContext(1);
        const entry: Made = { state, resumed: 0, suspended: 0, closed: 0, madeWhile: [], ctx, oscillators };
        made.push(entry);
        let pending: Promise<void> = Promise.resolve();
        Object.defineProperty(ctx, "state", { get: () => entry.state });
        const createOscillator = ctx.createOscillator.bind(ctx);
        return Object.assign(ctx, {
          createOscillator: () => {
            entry.madeWhile.push(entry.finishSuspend ? `${entry.state}, suspending` : entry.state);
            return createOscillator();
          },
          resume: async () => {
            entry.resumed += 1;
            await pending;
            entry.state = "running";
          },
          suspend: async () => {
            entry.suspended += 1;
            if (slowSuspend) {
              pending = new Promise<void>((done) => {
                entry.finishSuspend = () => {
                  entry.finishSuspend = undefined;
                  entry.state = "suspended";
                  done();
                };
              });
              await pending;
            } else {
              entry.state = "suspended";
            }
          },
          close: async () => {
            entry.closed += 1;
            entry.state = "closed";
          },
        });
      }
    }
    vi.stubGlobal("AudioContext", FakeAudioContext);
    return made;
  }

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("is made once by the warm-up, started with one silent tone, and used by every chime", async () => {
    const made = stubAudioContext();
    const m = await freshModule();
    expect(m.warmUpWebAudio()).toBe(true);
    expect(m.warmUpWebAudio()).toBe(true);
    expect(made).toHaveLength(1);
    const silent = made[0].oscillators;
    expect(silent).toHaveLength(1);
    expect(silent[0].gain?.automation).toEqual([["set", 0, 1]]);
    expect(silent[0].stop! - silent[0].start!).toBeCloseTo(0.01, 6);
    m.playWebAudioChime();
    m.playWebAudioChime();
    expect(made).toHaveLength(1);
    expect(made[0].oscillators).toHaveLength(1 + 2 * 2);
  });

  it("is made by the first chime when there was no warm-up, without the silent tone", async () => {
    const made = stubAudioContext();
    const m = await freshModule();
    m.playWebAudioChime();
    expect(made).toHaveLength(1);
    expect(made[0].oscillators.map((o) => o.frequency.value)).toEqual([1800, 1200]);
  });

  it.each(["suspended", "interrupted"])("is resumed before the chime when the engine left it %s", async (state) => {
    const made = stubAudioContext(state);
    const m = await freshModule();
    m.warmUpWebAudio();
    m.playWebAudioChime();
    expect(made[0].resumed).toBe(1);
    await vi.waitFor(() => expect(made[0].state).toBe("running"));
    expect(made[0].madeWhile).toEqual([state, "running", "running"]);
  });

  it("is suspended once quiet after the warm-up and after each chime, and resumed for the next", async () => {
    vi.useFakeTimers();
    const made = stubAudioContext();
    const m = await freshModule();
    m.warmUpWebAudio();
    const ctx = made[0];
    await vi.advanceTimersByTimeAsync(m.SUSPEND_AFTER_MS);
    expect(ctx.suspended).toBe(0);
    await vi.advanceTimersByTimeAsync(20);
    expect(ctx.suspended).toBe(1);
    expect(ctx.state).toBe("suspended");

    m.playWebAudioChime();
    expect(ctx.resumed).toBe(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.state).toBe("running");
    expect(ctx.oscillators).toHaveLength(1 + 2);
    // A second chime while it runs plays at once and keeps it running a while longer.
    await vi.advanceTimersByTimeAsync(m.SUSPEND_AFTER_MS / 2);
    m.playWebAudioChime();
    expect(ctx.oscillators).toHaveLength(1 + 2 * 2);
    await vi.advanceTimersByTimeAsync(m.SUSPEND_AFTER_MS);
    expect(ctx.suspended).toBe(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(ctx.suspended).toBe(2);
    expect(ctx.resumed).toBe(1);
  });

  it("resumes before the chime when it is asked for while a suspension is under way", async () => {
    vi.useFakeTimers();
    const made = stubAudioContext("running", { slowSuspend: true });
    const m = await freshModule();
    m.warmUpWebAudio();
    const ctx = made[0];
    await vi.advanceTimersByTimeAsync(m.SUSPEND_AFTER_MS + 20);
    expect(ctx.suspended).toBe(1);
    expect(ctx.state).toBe("running"); // the suspension has not finished yet

    m.playWebAudioChime();
    ctx.finishSuspend!();
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.resumed).toBe(1);
    expect(ctx.state).toBe("running");
    // The silent tone, then the chime's two tones, made on a context that runs on.
    expect(ctx.madeWhile).toEqual(["running", "running", "running"]);
    expect(ctx.oscillators.map((o) => o.frequency.value)).toEqual([0, 1800, 1200]);
    // And it is suspended again once quiet.
    await vi.advanceTimersByTimeAsync(m.SUSPEND_AFTER_MS + 200);
    expect(ctx.suspended).toBe(2);
  });

  it("is closed on release once its sound has ended, and made anew by the next warm-up", async () => {
    vi.useFakeTimers();
    const made = stubAudioContext();
    const m = await freshModule();
    m.warmUpWebAudio();
    m.playWebAudioChime();
    m.releaseWebAudio();
    expect(made[0].closed).toBe(0); // the chime is still playing
    await vi.advanceTimersByTimeAsync(200);
    expect(made[0].closed).toBe(1);
    await vi.advanceTimersByTimeAsync(m.SUSPEND_AFTER_MS * 2);
    expect(made[0].suspended).toBe(0); // a released context is not suspended later
    m.releaseWebAudio(); // nothing left to release
    expect(m.warmUpWebAudio()).toBe(true);
    expect(made).toHaveLength(2);
    m.playWebAudioChime();
    expect(made[1].oscillators.map((o) => o.frequency.value)).toEqual([0, 1800, 1200]);
  });

  it("is made ready while the window has the focus and let go when it loses it", async () => {
    vi.useFakeTimers();
    const made = stubAudioContext();
    const m = await freshModule();
    const listeners: Record<string, () => void> = {};
    let focused = false;
    let idle: (() => void) | undefined;
    const win = {
      document: { readyState: "complete", hasFocus: () => focused },
      addEventListener: (name: string, fn: () => void) => void (listeners[name] = fn),
      requestIdleCallback: (fn: () => void) => void (idle = fn),
    } as unknown as Window;
    m.audioWhileFocused(win);
    idle!();
    expect(made).toHaveLength(0); // loaded without the focus: no audio
    focused = true;
    listeners.focus();
    expect(made).toHaveLength(1);
    expect(made[0].oscillators).toHaveLength(1); // its output started with the silent tone
    focused = false;
    listeners.blur();
    await vi.advanceTimersByTimeAsync(50);
    expect(made[0].closed).toBe(1);
    listeners.focus();
    expect(made).toHaveLength(2);
  });

  it("is made ready once loaded when the window already has the focus", async () => {
    const made = stubAudioContext();
    const m = await freshModule();
    let idle: (() => void) | undefined;
    const win = {
      document: { readyState: "complete", hasFocus: () => true },
      addEventListener: () => undefined,
      requestIdleCallback: (fn: () => void) => void (idle = fn),
    } as unknown as Window;
    m.audioWhileFocused(win);
    expect(made).toHaveLength(0);
    idle!();
    expect(made).toHaveLength(1);
  });

  it("is absent when the page has no Web Audio: warm-up says so, a chime throws", async () => {
    vi.stubGlobal("AudioContext", undefined);
    const m = await freshModule();
    expect(m.warmUpWebAudio()).toBe(false);
    expect(() => m.playWebAudioChime()).toThrow("Web Audio is not available");
  });

  it("warm-up waits for the load event and then for an idle moment", async () => {
    const m = await freshModule();
    const listeners: Record<string, () => void> = {};
    let idle: (() => void) | undefined;
    const win = {
      document: { readyState: "loading" },
      addEventListener: (name: string, fn: () => void) => void (listeners[name] = fn),
      requestIdleCallback: (fn: () => void) => void (idle = fn),
      setTimeout: () => 0,
    } as unknown as Window;
    const fn = vi.fn();
    m.whenIdleAfterLoad(fn, win);
    expect(idle).toBeUndefined();
    listeners.load();
    expect(fn).not.toHaveBeenCalled();
    idle?.();
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("warm-up falls back to a short timer without idle callbacks", async () => {
    const m = await freshModule();
    const timers: [() => void, number][] = [];
    const win = {
      document: { readyState: "complete" },
      addEventListener: () => undefined,
      setTimeout: (fn: () => void, ms: number) => timers.push([fn, ms]),
    } as unknown as Window;
    const fn = vi.fn();
    m.whenIdleAfterLoad(fn, win);
    expect(timers).toHaveLength(1);
    timers[0][0]();
    expect(fn).toHaveBeenCalledTimes(1);
  });
});
