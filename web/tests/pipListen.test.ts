import { describe, expect, it, vi } from "vitest";
import { listenThenReady, type Subscription } from "../src/lib/pipListen";

const subs = (): Subscription[] => [
  { name: "new-alert", handler: vi.fn(), required: true },
  { name: "harvelo://connection-state", handler: vi.fn(), required: true },
  { name: "pip://visibility", handler: vi.fn(), required: false },
  { name: "harvelo://user-changed", handler: vi.fn(), required: false },
];

function deps(failing: string[]) {
  const order: string[] = [];
  return {
    order,
    listen: vi.fn(async (name: string, _handler: (payload: unknown) => void) => {
      order.push(`listen ${name}`);
      if (failing.includes(name)) throw `no ${name}`;
      return () => undefined;
    }),
    ready: vi.fn(async () => void order.push("ready")),
    logError: vi.fn(),
  };
}

describe("listenThenReady", () => {
  it("subscribes to every event, then calls pip_ready", async () => {
    const d = deps([]);
    const list = subs();
    await expect(listenThenReady(d, list)).resolves.toBe(true);
    expect(d.order).toEqual([...list.map((s) => `listen ${s.name}`), "ready"]);
    expect(d.listen.mock.calls[0][1]).toBe(list[0].handler);
    expect(d.logError).not.toHaveBeenCalled();
  });

  it.each(["new-alert", "harvelo://connection-state"])("does not announce the page when %s cannot be subscribed", async (name) => {
    const d = deps([name]);
    await expect(listenThenReady(d, subs())).resolves.toBe(false);
    expect(d.ready).not.toHaveBeenCalled();
    expect(d.logError).toHaveBeenCalledWith("[pip] subscribe failed:", `no ${name}`);
  });

  it("still announces the page when only an optional subscription fails", async () => {
    const d = deps(["pip://visibility"]);
    await expect(listenThenReady(d, subs())).resolves.toBe(true);
    expect(d.ready).toHaveBeenCalledTimes(1);
    expect(d.logError).toHaveBeenCalledWith("[pip] listen pip://visibility failed:", "no pip://visibility");
  });

  it("logs a failed pip_ready", async () => {
    const d = deps([]);
    d.ready.mockRejectedValueOnce("poisoned lock: another task failed inside");
    await expect(listenThenReady(d, subs())).resolves.toBe(false);
    expect(d.logError).toHaveBeenCalledWith("[pip] pip_ready failed:", "poisoned lock: another task failed inside");
  });
});
