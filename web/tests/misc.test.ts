import { afterEach, describe, expect, it, vi } from "vitest";
import { SOUND_KEY, readSoundOn, writeSoundOn } from "../src/lib/soundPref";
import { isCompactPath } from "../src/lib/route";
import { guarded } from "../src/lib/desktop";
import { APP_VERSION } from "../src/lib/version";
import { FakeIpc, installIpc } from "./fakeIpc";

function memoryStorage() {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
}

describe("sound switch", () => {
  it("is on by default and remembers off and on under harvelo_pip_sound", () => {
    const s = memoryStorage();
    expect(readSoundOn(s)).toBe(true);
    writeSoundOn(false, s);
    expect(s.m.get(SOUND_KEY)).toBe("false");
    expect(readSoundOn(s)).toBe(false);
    writeSoundOn(true, s);
    expect(readSoundOn(s)).toBe(true);
    expect(SOUND_KEY).toBe("harvelo_pip_sound");
  });

  it("survives a storage that throws", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readSoundOn(broken)).toBe(true);
    expect(() => writeSoundOn(false, broken)).not.toThrow();
  });
});

describe("routes", () => {
  it.each([
    ["/feed/compact", true],
    ["/feed/compact/", true],
    ["/", false],
    ["/index.html", false],
    ["/feed", false],
    ["/feed/compactx", false],
  ])("%s compact: %s", (path, compact) => expect(isCompactPath(path)).toBe(compact));
});

describe("guarded desktop calls", () => {
  afterEach(() => {
    installIpc(undefined);
    vi.restoreAllMocks();
  });

  it("outside the desktop answers the fallback, runs nothing and warns with the prefix", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const run = vi.fn(async () => "Shell");
    await expect(guarded("guardtest", "plugin:app|name", run, "Harvelo")).resolves.toBe("Harvelo");
    expect(run).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("[guardtest] not running in the desktop shell");
  });

  it("a failure is logged with the prefix and answers the fallback", async () => {
    installIpc(new FakeIpc("main"));
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(guarded("main", "attachConsole", () => Promise.reject("refused"), undefined)).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith("[main] attachConsole failed:", "refused");
  });

  it("inside the desktop answers the call's result", async () => {
    installIpc(new FakeIpc("main"));
    await expect(guarded("main", "x", async () => APP_VERSION, "fallback")).resolves.toBe(APP_VERSION);
  });
});
