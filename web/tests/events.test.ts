import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit, emitTo, listen, once } from "../src/bridge/events";
import { FakeIpc, installIpc } from "./fakeIpc";

describe("events", () => {
  let ipc: FakeIpc;
  beforeEach(() => {
    ipc = new FakeIpc("pip");
    ipc.answers["plugin:event|listen"] = () => 77;
    installIpc(ipc);
  });
  afterEach(() => installIpc(undefined));

  it("listen registers a callback and sends event, target Any and the handler id", async () => {
    const seen: unknown[] = [];
    await listen("new-alert", (e) => seen.push(e.payload));
    expect(ipc.calls).toEqual([
      { cmd: "plugin:event|listen", args: { event: "new-alert", target: { kind: "Any" }, handler: 1 } },
    ]);
    ipc.dispatch(1, { event: "new-alert", id: 77, payload: { id: "a" } });
    expect(seen).toEqual([{ id: "a" }]);
  });

  it.each([
    ["a label", "pip", { kind: "WebviewWindow", label: "pip" }],
    ["a target object", { kind: "WebviewWindow", label: "main" } as const, { kind: "WebviewWindow", label: "main" }],
  ])("listen accepts %s as target", async (_what, target, sent) => {
    await listen("pip://visibility", () => undefined, { target });
    expect((ipc.calls[0].args as { target: unknown }).target).toEqual(sent);
  });

  it("unlisten removes the callback and sends event and eventId, once", async () => {
    const unlisten = await listen("harvelo://connection-state", () => undefined);
    await unlisten();
    await unlisten();
    expect(ipc.unregistered).toEqual([1]);
    expect(ipc.calls.slice(1)).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "harvelo://connection-state", eventId: 77 } },
    ]);
  });

  it("a failed listen drops the callback and rejects with the text", async () => {
    ipc.answers["plugin:event|listen"] = () => {
      throw "Command plugin:event|listen not allowed by ACL";
    };
    await expect(listen("new-alert", () => undefined)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(ipc.unregistered).toEqual([1]);
    expect(ipc.callbacks.size).toBe(0);
  });

  it("once handles the first delivery only and unlistens", async () => {
    const handler = vi.fn();
    await once("app://resume", handler);
    ipc.dispatch(1, { event: "app://resume", id: 77, payload: null });
    ipc.dispatch(1, { event: "app://resume", id: 77, payload: null });
    await Promise.resolve();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(ipc.calls.map((c) => c.cmd)).toContain("plugin:event|unlisten");
  });

  it("emit and emitTo send the documented shapes", async () => {
    await emit("harvelo://user-changed", { userId: "u1" });
    await emitTo("pip", "new-alert", { id: 1 });
    await emitTo({ kind: "WebviewWindow", label: "main" }, "x");
    expect(ipc.calls).toEqual([
      { cmd: "plugin:event|emit", args: { event: "harvelo://user-changed", payload: { userId: "u1" } } },
      {
        cmd: "plugin:event|emit_to",
        args: { target: { kind: "WebviewWindow", label: "pip" }, event: "new-alert", payload: { id: 1 } },
      },
      {
        cmd: "plugin:event|emit_to",
        args: { target: { kind: "WebviewWindow", label: "main" }, event: "x", payload: null },
      },
    ]);
  });

  it("listen outside the desktop rejects without registering anything", async () => {
    installIpc(undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await expect(listen("new-alert", () => undefined)).rejects.toBe("not running in the desktop shell");
    vi.restoreAllMocks();
  });
});
