import { describe, expect, it, vi } from "vitest";
import { UPDATE_EVENTS, UpdateOffer, describe as describeOffer, type Offer } from "../src/lib/updateOffer";

function setup(pending: unknown = null, install: () => Promise<unknown> = async () => null) {
  const handlers = new Map<string, (payload: unknown) => void>();
  const rendered: (Offer | undefined)[] = [];
  const deps = {
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => void handlers.set(event, handler)),
    invoke: vi.fn(async (cmd: string) => {
      if (cmd === "get_pending_update") {
        if (pending instanceof Error) throw pending.message;
        return pending;
      }
      return install();
    }),
    render: (offer: Offer | undefined) => void rendered.push(offer),
    warn: vi.fn(),
  };
  const offer = new UpdateOffer(deps);
  const send = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  return { offer, deps, send, rendered };
}

const pending = (over: Partial<{ version: string; mandatory: boolean; source: string }> = {}) => ({
  version: "0.1.14",
  currentVersion: "0.1.13",
  mandatory: false,
  source: "boot",
  ...over,
});

describe("UpdateOffer", () => {
  it("listens to the four events before asking once for the pending update", async () => {
    const { offer, deps } = setup(pending());
    await offer.start();
    expect(deps.listen.mock.calls.map((c) => c[0])).toEqual(Object.values(UPDATE_EVENTS));
    expect(deps.invoke.mock.calls).toEqual([["get_pending_update"]]);
    expect(offer.current()).toMatchObject({ state: "available", update: { version: "0.1.14" } });
  });

  it("treats a failed query as no pending update", async () => {
    const { offer, deps } = setup(new Error("boom"));
    await offer.start();
    expect(offer.current()).toBeUndefined();
    expect(deps.warn).toHaveBeenCalledWith("[updater] get_pending_update failed:", "boom");
  });

  it.each([
    [{ source: "boot" }, true],
    [{ source: "manual" }, true],
    [{ source: "recheck" }, false],
    [{ source: "recheck", mandatory: true }, true],
  ])("offers %o: %s", async (over, offered) => {
    const { offer, send } = setup();
    await offer.start();
    send(UPDATE_EVENTS.available, pending(over));
    expect(offer.current() !== undefined).toBe(offered);
  });

  it("is ready only for the offered version while available, and installs at once then", async () => {
    const { offer, send, deps } = setup();
    await offer.start();
    send(UPDATE_EVENTS.available, pending());
    send(UPDATE_EVENTS.ready, { version: "0.1.15" });
    expect(offer.current()?.state).toBe("available");
    send(UPDATE_EVENTS.ready, { version: "0.1.14" });
    expect(offer.current()?.state).toBe("ready");
    const done = offer.install();
    expect(offer.current()?.state).toBe("installing");
    await done;
    expect(deps.invoke).toHaveBeenLastCalledWith("install_update");
  });

  it("downloads with progress, then installing; an error answer is shown and warned", async () => {
    const { offer, send, deps } = setup(null, async () => {
      throw "the update package of v0.1.14 failed its signature check";
    });
    await offer.start();
    send(UPDATE_EVENTS.available, pending());
    const done = offer.install();
    expect(offer.current()?.state).toBe("downloading");
    send(UPDATE_EVENTS.progress, { downloaded: 512, contentLength: 1024 });
    expect(describeOffer(offer.current()!)).toBe("Downloading… 50%");
    send(UPDATE_EVENTS.progress, { downloaded: 700, contentLength: null });
    expect(describeOffer(offer.current()!)).toBe("Downloading… 700 bytes");
    send(UPDATE_EVENTS.installing, null);
    expect(offer.current()?.state).toBe("installing");
    await done;
    expect(deps.warn).toHaveBeenCalledWith("[updater] install failed:", "the update package of v0.1.14 failed its signature check");
    expect(offer.current()).toMatchObject({ state: "error", error: "the update package of v0.1.14 failed its signature check" });
    expect(describeOffer(offer.current()!)).toBe("the update package of v0.1.14 failed its signature check");
  });
});
