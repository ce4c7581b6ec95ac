import { describe, expect, it, vi } from "vitest";
import { Relay, oldestFirst } from "../src/lib/relay";

function deferredInvoke() {
  const calls: { cmd: string; args?: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const invoke = (cmd: string, args?: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => calls.push({ cmd, args, resolve, reject }));
  return { calls, invoke };
}

describe("Relay.relay", () => {
  it("starts one broadcast_alert per alert, oldest first, without waiting for the previous one", async () => {
    const { calls, invoke } = deferredInvoke();
    const relay = new Relay(invoke);
    const alerts = [
      { id: "c", created_at: "2025-01-01T10:00:03Z" },
      { id: "b", created_at: "2025-01-01T10:00:02Z" },
      { id: "a", created_at: "2025-01-01T10:00:01Z" },
    ];
    const done = relay.relay(alerts);
    expect(calls.map((c) => c.cmd)).toEqual(["broadcast_alert", "broadcast_alert", "broadcast_alert"]);
    expect(calls.map((c) => (c.args!.alert as { id: string }).id)).toEqual(["a", "b", "c"]);
    expect(calls[0].args).toEqual({ alert: alerts[2] });
    calls.forEach((c) => c.resolve(null));
    await expect(done).resolves.toEqual({ sent: 3, failed: [] });
  });

  it("takes the input as newest first (and reverses it) when an alert has no readable created_at", () => {
    const alerts = [{ id: 1, created_at: "2025-01-02" }, { id: 2 }, { id: 3, created_at: "2025-01-01" }];
    expect(oldestFirst(alerts)).toEqual([alerts[2], alerts[1], alerts[0]]);
    const bad = [{ id: 1, created_at: "not a date" }, { id: 2, created_at: "2025-01-01" }];
    expect(oldestFirst(bad)).toEqual([bad[1], bad[0]]);
  });

  it("on equal created_at, a later input position counts as older", () => {
    const t = "2025-01-01T10:00:00Z";
    const alerts = [{ id: "new", created_at: t }, { id: "mid", created_at: t }, { id: "old", created_at: t }, { id: "x", created_at: "2025-01-01T09:00:00Z" }];
    expect(oldestFirst(alerts).map((a) => (a as { id: string }).id)).toEqual(["x", "old", "mid", "new"]);
  });

  it("sorts an oldest-first input by created_at as well (numbers accepted)", () => {
    const alerts = [{ id: "a", created_at: 1000 }, { id: "b", created_at: 2000 }];
    expect(oldestFirst(alerts)).toEqual(alerts);
  });

  it("never relays the same id twice, across calls", async () => {
    const invoke = vi.fn(async () => null);
    const relay = new Relay(invoke);
    // No created_at: the input is taken as newest first.
    await relay.relay([{ id: "b" }, { id: "a" }, { id: "a" }]);
    await relay.relay([{ id: "c" }, { id: "b" }]);
    expect(invoke.mock.calls.map((c) => ((c as unknown[])[1] as { alert: { id: string } }).alert.id)).toEqual(["a", "b", "c"]);
    relay.reset();
    await relay.relay([{ id: "a" }]);
    expect(invoke).toHaveBeenCalledTimes(4);
  });

  it("remembers the last 2000 ids relayed: an older one is relayed again, a recent one is not", async () => {
    const invoke = vi.fn(async () => null);
    const relay = new Relay(invoke);
    for (let i = 0; i < 2000; i++) await relay.relay([{ id: `id-${i}` }]);
    // At the limit nothing is forgotten yet.
    await expect(relay.relay([{ id: "id-0" }])).resolves.toEqual({ sent: 0, failed: [] });
    await relay.relay([{ id: "id-2000" }]);
    // One more than the limit: the oldest id went, the next oldest and the newest stay.
    await expect(relay.relay([{ id: "id-2000" }, { id: "id-1" }])).resolves.toEqual({ sent: 0, failed: [] });
    await expect(relay.relay([{ id: "id-0" }])).resolves.toEqual({ sent: 1, failed: [] });
    expect(invoke).toHaveBeenCalledTimes(2002);
  });

  it("reports failed calls with their text and still makes the others", async () => {
    const onError = vi.fn();
    const invoke = vi.fn(async (_cmd: string, args?: Record<string, unknown>) => {
      if ((args!.alert as { id: string }).id === "b") throw "emit failed";
      return null;
    });
    const relay = new Relay(invoke, onError);
    await expect(relay.relay([{ id: "a" }, { id: "b" }, { id: "c" }])).resolves.toEqual({ sent: 3, failed: ["emit failed"] });
    expect(onError).toHaveBeenCalledWith("[relay] broadcast_alert failed:", "emit failed");
  });
});

describe("Relay.setConnectionState", () => {
  it("reports only changes", async () => {
    const invoke = vi.fn(async () => null);
    const relay = new Relay(invoke);
    expect(await relay.setConnectionState("connecting")).toBe(true);
    expect(await relay.setConnectionState("connecting")).toBe(false);
    expect(await relay.setConnectionState("connected")).toBe(true);
    expect(await relay.setConnectionState("Connected")).toBe(true);
    expect(invoke.mock.calls).toEqual([
      ["set_connection_state", { state: "connecting" }],
      ["set_connection_state", { state: "connected" }],
      ["set_connection_state", { state: "Connected" }],
    ]);
    expect(relay.connectionState).toBe("Connected");
  });

  it("does not record a failed report, so the same state is tried again", async () => {
    const onError = vi.fn();
    const invoke = vi.fn().mockRejectedValueOnce("shell busy").mockResolvedValue(null);
    const relay = new Relay(invoke, onError);
    expect(await relay.setConnectionState("connected")).toBe(false);
    expect(onError).toHaveBeenCalledWith("[relay] set_connection_state failed:", "shell busy");
    expect(relay.connectionState).toBeNull();
    expect(await relay.setConnectionState("connected")).toBe(true);
    expect(relay.connectionState).toBe("connected");
    expect(await relay.setConnectionState("connected")).toBe(false);
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  // Let queued reports reach their turn.
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it.each([
    { name: "connected, error, connected quickly", states: ["connected", "error", "connected"], sent: ["connected", "error", "connected"] },
    { name: "error, connected, error", states: ["error", "connected", "error"], sent: ["error", "connected", "error"] },
    { name: "a repeat of the state just taken", states: ["connected", "connected", "error"], sent: ["connected", "error"] },
    { name: "back to the state the shell holds", states: ["connecting", "connected", "connecting"], sent: ["connecting", "connected", "connecting"] },
  ])("reports every change in order, one at a time: $name", async ({ states, sent }) => {
    const { calls, invoke } = deferredInvoke();
    const relay = new Relay(invoke);
    // The first report is answered before the others are made, as when the socket drops later.
    const first = relay.setConnectionState(states[0]);
    await settle();
    calls[0].resolve(null);
    expect(await first).toBe(true);
    const rest = states.slice(1).map((s) => relay.setConnectionState(s));
    for (let i = 1; i < sent.length; i++) {
      await settle();
      // Only one report is out at a time.
      expect(calls.length).toBe(i + 1);
      calls[i].resolve(null);
    }
    await Promise.all(rest);
    await settle();
    expect(calls.map((c) => c.args!.state)).toEqual(sent);
    expect(relay.connectionState).toBe(sent[sent.length - 1]);
  });
});
