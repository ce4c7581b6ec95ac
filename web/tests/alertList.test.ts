import { describe, expect, it } from "vitest";
import { AlertList, MAX_ALERTS, alertId } from "../src/lib/alertList";

describe("AlertList", () => {
  it("puts the newest alert first", () => {
    const list = new AlertList();
    list.add({ id: "a" });
    list.add({ id: "b" });
    list.add({ id: "c" });
    expect(list.toArray()).toEqual([{ id: "c" }, { id: "b" }, { id: "a" }]);
  });

  it("ignores an alert whose id is already listed and keeps the first copy in place", () => {
    const list = new AlertList();
    expect(list.add({ id: "a", symbol: "ES" })).toBe(true);
    list.add({ id: "b" });
    expect(list.add({ id: "a", symbol: "NQ" })).toBe(false);
    expect(list.toArray()).toEqual([{ id: "b" }, { id: "a", symbol: "ES" }]);
  });

  it.each([
    ["no id", { symbol: "ES" }],
    ["a null id", { id: null, symbol: "ES" }],
    ["a number", 5],
    ["null", null],
  ])("keeps every alert with %s", (_what, alert) => {
    const list = new AlertList();
    list.add(alert);
    list.add(alert);
    expect(list.size).toBe(2);
  });

  it("tells numeric and string ids apart", () => {
    expect(alertId({ id: 1 })).not.toBe(alertId({ id: "1" }));
    const list = new AlertList();
    list.add({ id: 1 });
    list.add({ id: "1" });
    expect(list.size).toBe(2);
  });

  it("holds at most 500, dropping the oldest, whose id may come back", () => {
    const list = new AlertList();
    for (let i = 0; i < MAX_ALERTS + 3; i++) list.add({ id: i });
    const items = list.toArray() as { id: number }[];
    expect(MAX_ALERTS).toBe(500);
    expect(items).toHaveLength(500);
    expect(items[0].id).toBe(502);
    expect(items[499].id).toBe(3);
    expect(list.add({ id: 0 })).toBe(true);
    expect(list.add({ id: 502 })).toBe(false);
  });

  it("clear empties the list and forgets ids", () => {
    const list = new AlertList();
    list.add({ id: "a" });
    list.clear();
    expect(list.size).toBe(0);
    expect(list.add({ id: "a" })).toBe(true);
  });
});
