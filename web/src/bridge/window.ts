import { NOT_DESKTOP } from "./ipc";
import { currentLabel, invoke, warnNotDesktop } from "./core";

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}

function label(): string {
  const l = currentLabel();
  if (l === undefined) {
    warnNotDesktop();
    throw NOT_DESKTOP;
  }
  return l;
}

function windowCall<T>(op: string, extra: Record<string, unknown> = {}): Promise<T> {
  let l: string;
  try {
    l = label();
  } catch (err) {
    return Promise.reject(err);
  }
  return invoke<T>(`plugin:window|${op}`, { label: l, ...extra });
}

function toPosition(v: unknown): PhysicalPosition {
  if (Array.isArray(v)) return { x: Number(v[0]), y: Number(v[1]) };
  const o = (v ?? {}) as Partial<PhysicalPosition>;
  return { x: Number(o.x), y: Number(o.y) };
}

function toSize(v: unknown): PhysicalSize {
  if (Array.isArray(v)) return { width: Number(v[0]), height: Number(v[1]) };
  const o = (v ?? {}) as Partial<PhysicalSize>;
  return { width: Number(o.width), height: Number(o.height) };
}

/** A monitor as the shell describes it (physical pixels; see framework/COMMANDS.md). */
export interface Monitor {
  name: string;
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
  scaleFactor: number;
}

/** Units of the sizes and positions the shell takes. */
export type Unit = "logical" | "physical";

/** Operations on the window that holds this page. Positions and sizes answered are physical pixels. */
export const currentWindow = {
  label: () => currentLabel(),
  startDragging: () => windowCall<void>("start_dragging"),
  setAlwaysOnTop: (value: boolean) => windowCall<void>("set_always_on_top", { value }),
  isFocused: async () => Boolean(await windowCall<boolean>("is_focused")),
  isVisible: async () => Boolean(await windowCall<boolean>("is_visible")),
  outerPosition: async () => toPosition(await windowCall<unknown>("outer_position")),
  innerSize: async () => toSize(await windowCall<unknown>("inner_size")),
  scaleFactor: async () => Number(await windowCall<number>("scale_factor")),
  setPosition: (x: number, y: number, unit: Unit = "logical") => windowCall<void>("set_position", { x, y, unit }),
  setSize: (width: number, height: number, unit: Unit = "logical") => windowCall<void>("set_size", { width, height, unit }),
  availableMonitors: () => windowCall<Monitor[]>("available_monitors"),
  currentMonitor: () => windowCall<Monitor | null>("current_monitor"),
};
