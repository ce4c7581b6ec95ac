import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, isDesktop, currentLabel, resetNotDesktopWarning } from "../src/bridge/core";
import { FakeIpc, installIpc } from "./fakeIpc";

describe("core.invoke", () => {
  let ipc: FakeIpc;
  beforeEach(() => {
    ipc = new FakeIpc("main");
    installIpc(ipc);
  });
  afterEach(() => {
    installIpc(undefined);
    vi.restoreAllMocks();
  });

  it("passes command and arguments and resolves with the JSON answer", async () => {
    ipc.answers["set_pip_geometry"] = () => ({ ok: true });
    await expect(invoke("set_pip_geometry", { x: 1, y: 2, width: 3, height: 4 })).resolves.toEqual({ ok: true });
    expect(ipc.calls).toEqual([{ cmd: "set_pip_geometry", args: { x: 1, y: 2, width: 3, height: 4 } }]);
  });

  it("sends no argument object when none is given", async () => {
    await invoke("pip_ready");
    expect(ipc.calls).toHaveLength(1);
    expect(ipc.calls[0].args).toBeUndefined();
  });

  it.each([
    ["a string", "PiP window not found", "PiP window not found"],
    ["an Error", new Error("boom"), "boom"],
    ["an object with a message", { message: "Command x not allowed by ACL" }, "Command x not allowed by ACL"],
    ["a number", 42, "42"],
  ])("rejects with the error text when the shell rejects with %s", async (_what, reason, text) => {
    ipc.invoke = () => Promise.reject(reason);
    await expect(invoke("show_pip_window")).rejects.toBe(text);
  });

  it("reports the desktop and the window label", () => {
    expect(isDesktop()).toBe(true);
    expect(currentLabel()).toBe("main");
  });
});

describe("core outside the desktop", () => {
  afterEach(() => vi.restoreAllMocks());

  it("rejects with a text and warns once with a bracketed prefix", async () => {
    installIpc(undefined);
    resetNotDesktopWarning();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(isDesktop()).toBe(false);
    expect(currentLabel()).toBeUndefined();
    await expect(invoke("pip_ready")).rejects.toBe("not running in the desktop shell");
    await expect(invoke("pip_closing")).rejects.toBe("not running in the desktop shell");
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[bridge] not running in the desktop shell");
  });

  it("treats a global without invoke as absent", () => {
    (globalThis as { __harvelo_ipc?: unknown }).__harvelo_ipc = { label: "main" };
    expect(isDesktop()).toBe(false);
    installIpc(undefined);
  });
});
