import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHIME_DELAY_MS, ChimeScheduler, type ChimeDeps } from "../src/lib/chime";

function setup(over: Partial<ChimeDeps> = {}) {
  const state = { soundOn: true, visible: true, focus: false };
  const deps: ChimeDeps = {
    soundOn: () => state.soundOn,
    visible: () => state.visible,
    hasFocus: () => state.focus,
    playNative: vi.fn(() => Promise.resolve(null)),
    playLocal: vi.fn(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    ...over,
  };
  return { state, deps, chime: new ChimeScheduler(deps) };
}

describe("ChimeScheduler", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks once, 100 ms after the last alert of a run", async () => {
    const { deps, chime } = setup();
    chime.alertArrived();
    await vi.advanceTimersByTimeAsync(60);
    chime.alertArrived();
    await vi.advanceTimersByTimeAsync(60);
    chime.alertArrived();
    await vi.advanceTimersByTimeAsync(CHIME_DELAY_MS - 1);
    expect(deps.playNative).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.playNative).toHaveBeenCalledTimes(1);
    expect(chime.soundRequests).toBe(1);
    expect(CHIME_DELAY_MS).toBe(100);
  });

  it.each([
    ["without focus: the native chime", false, 1, 0],
    ["with focus: the page's chime", true, 0, 1],
  ])("%s", async (_what, focus, native, local) => {
    const { state, deps, chime } = setup();
    state.focus = focus;
    chime.alertArrived();
    await vi.advanceTimersByTimeAsync(CHIME_DELAY_MS);
    expect(deps.playNative).toHaveBeenCalledTimes(native);
    expect(deps.playLocal).toHaveBeenCalledTimes(local);
  });

  it("plays the page's chime when the native request fails", async () => {
    const onError = vi.fn();
    const { deps, chime } = setup({ playNative: vi.fn(() => Promise.reject("Command play_alert_sound not allowed by ACL")), onError });
    await expect(chime.fire()).resolves.toBe("native-failed-local");
    expect(deps.playLocal).toHaveBeenCalledTimes(1);
    expect(onError).toHaveBeenCalledWith("Command play_alert_sound not allowed by ACL");
  });

  it.each([
    ["sound off", { soundOn: false, visible: true }],
    ["window not visible", { soundOn: true, visible: false }],
  ])("%s: nothing sounds", async (_what, s) => {
    const { state, deps, chime } = setup();
    Object.assign(state, s);
    chime.alertArrived();
    await vi.advanceTimersByTimeAsync(CHIME_DELAY_MS * 3);
    expect(deps.playNative).not.toHaveBeenCalled();
    expect(deps.playLocal).not.toHaveBeenCalled();
    expect(chime.soundRequests).toBe(0);
  });

  it("reads the switch and the visibility when the wait ends", async () => {
    const { state, deps, chime } = setup();
    state.visible = false;
    chime.alertArrived();
    await vi.advanceTimersByTimeAsync(50);
    state.visible = true;
    await vi.advanceTimersByTimeAsync(50);
    expect(deps.playNative).toHaveBeenCalledTimes(1);
  });

  it("cancel drops a pending chime", async () => {
    const { deps, chime } = setup();
    chime.alertArrived();
    chime.cancel();
    await vi.advanceTimersByTimeAsync(CHIME_DELAY_MS * 2);
    expect(deps.playNative).not.toHaveBeenCalled();
    expect(chime.pending).toBe(false);
  });
});
