import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { currentWindow } from "../src/bridge/window";
import { getName, getVersion } from "../src/bridge/app";
import { Store } from "../src/bridge/store";
import { attachConsole, forwardToConsole } from "../src/bridge/log";
import { APP_VERSION } from "../src/lib/version";
import { FakeIpc, installIpc } from "./fakeIpc";

let ipc: FakeIpc;
beforeEach(() => {
  ipc = new FakeIpc("pip");
  installIpc(ipc);
});
afterEach(() => {
  installIpc(undefined);
  vi.restoreAllMocks();
});

describe("window", () => {
  it.each([
    ["startDragging", () => currentWindow.startDragging(), "plugin:window|start_dragging", { label: "pip" }],
    ["setAlwaysOnTop", () => currentWindow.setAlwaysOnTop(true), "plugin:window|set_always_on_top", { label: "pip", value: true }],
    ["isFocused", () => currentWindow.isFocused(), "plugin:window|is_focused", { label: "pip" }],
    ["isVisible", () => currentWindow.isVisible(), "plugin:window|is_visible", { label: "pip" }],
    ["outerPosition", () => currentWindow.outerPosition(), "plugin:window|outer_position", { label: "pip" }],
    ["innerSize", () => currentWindow.innerSize(), "plugin:window|inner_size", { label: "pip" }],
    ["scaleFactor", () => currentWindow.scaleFactor(), "plugin:window|scale_factor", { label: "pip" }],
    ["setPosition", () => currentWindow.setPosition(10, -20), "plugin:window|set_position", { label: "pip", x: 10, y: -20, unit: "logical" }],
    ["setSize", () => currentWindow.setSize(720, 1080, "physical"), "plugin:window|set_size", { label: "pip", width: 720, height: 1080, unit: "physical" }],
    ["availableMonitors", () => currentWindow.availableMonitors(), "plugin:window|available_monitors", { label: "pip" }],
    ["currentMonitor", () => currentWindow.currentMonitor(), "plugin:window|current_monitor", { label: "pip" }],
  ])("%s calls %s with the window label", async (_name, call, cmd, args) => {
    await call();
    expect(ipc.calls).toEqual([{ cmd, args }]);
  });

  it("reads positions and sizes from objects or pairs", async () => {
    ipc.answers["plugin:window|outer_position"] = () => ({ x: 10, y: -20 });
    ipc.answers["plugin:window|inner_size"] = () => [360, 540];
    expect(await currentWindow.outerPosition()).toEqual({ x: 10, y: -20 });
    expect(await currentWindow.innerSize()).toEqual({ width: 360, height: 540 });
  });

  it("rejects outside the desktop without calling anything", async () => {
    installIpc(undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await expect(currentWindow.startDragging()).rejects.toBe("not running in the desktop shell");
  });
});

describe("app", () => {
  it("asks name and version of the app plugin", async () => {
    ipc.answers["plugin:app|name"] = () => "Harvelo";
    ipc.answers["plugin:app|version"] = () => APP_VERSION;
    expect(await getName()).toBe("Harvelo");
    expect(await getVersion()).toBe(APP_VERSION);
    expect(ipc.calls.map((c) => c.cmd)).toEqual(["plugin:app|name", "plugin:app|version"]);
  });

  it("passes the refusal text on", async () => {
    ipc.answers["plugin:app|version"] = () => {
      throw "Command plugin:app|version not allowed by ACL";
    };
    await expect(getVersion()).rejects.toBe("Command plugin:app|version not allowed by ACL");
  });
});

describe("store", () => {
  it("loads, gets, sets and saves with the resource id", async () => {
    ipc.answers["plugin:store|load"] = () => 9;
    ipc.answers["plugin:store|get"] = () => [{ x: 1, y: 2, width: 300, height: 400 }, true];
    const store = await Store.load("pip-state.json");
    expect(store.rid).toBe(9);
    expect(await store.get("geometry")).toEqual({ x: 1, y: 2, width: 300, height: 400 });
    await store.set("geometry", { x: 5 });
    await store.save();
    expect(ipc.calls).toEqual([
      { cmd: "plugin:store|load", args: { path: "pip-state.json" } },
      { cmd: "plugin:store|get", args: { rid: 9, key: "geometry" } },
      { cmd: "plugin:store|set", args: { rid: 9, key: "geometry", value: { x: 5 } } },
      { cmd: "plugin:store|save", args: { rid: 9 } },
    ]);
  });

  it.each([
    ["absent key", [null, false]],
    ["unexpected answer", null],
  ])("get answers undefined for an %s", async (_what, answer) => {
    ipc.answers["plugin:store|load"] = () => 1;
    ipc.answers["plugin:store|get"] = () => answer;
    const store = await Store.load("pip-state.json");
    expect(await store.get("geometry")).toBeUndefined();
  });

  it("load rejects when the answer is not a resource id", async () => {
    ipc.answers["plugin:store|load"] = () => "nope";
    await expect(Store.load("pip-state.json")).rejects.toMatch(/resource id/);
  });
});

describe("log forwarding", () => {
  it.each([
    [1, "error"],
    [2, "warn"],
    [3, "info"],
    [4, "debug"],
    [5, "debug"],
  ] as const)("level %i goes to console.%s", (level, method) => {
    const sink = { error: vi.fn(), warn: vi.fn(), info: vi.fn(), debug: vi.fn() };
    forwardToConsole({ level, message: "[audio] worker thread spawned" }, sink as unknown as Console);
    expect(sink[method]).toHaveBeenCalledWith("[audio] worker thread spawned");
    const others = Object.entries(sink).filter(([k]) => k !== method);
    for (const [, fn] of others) expect(fn).not.toHaveBeenCalled();
  });

  it("attachConsole listens to log://log", async () => {
    ipc.answers["plugin:event|listen"] = () => 3;
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    await attachConsole();
    expect(ipc.calls[0]).toEqual({ cmd: "plugin:event|listen", args: { event: "log://log", target: { kind: "Any" }, handler: 1 } });
    ipc.dispatch(1, { event: "log://log", id: 3, payload: { level: 3, message: "hello" } });
    expect(info).toHaveBeenCalledWith("hello");
  });
});
