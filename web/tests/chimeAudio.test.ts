import { describe, expect, it } from "vitest";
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
