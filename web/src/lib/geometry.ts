// The compact window's geometry: kept in the store file "pip-state.json" under "geometry",
// applied at load, saved again (debounced) after moves and resizes.

export const PIP_STATE_FILE = "pip-state.json";
export const GEOMETRY_KEY = "geometry";
export const RESTORE_TIMEOUT_MS = 1500;
export const SHOW_RETRY_MS = 100;
export const SAVE_DEBOUNCE_MS = 500;

export interface Geometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function isGeometry(v: unknown): v is Geometry {
  if (v === null || typeof v !== "object") return false;
  const g = v as Record<string, unknown>;
  return (["x", "y", "width", "height"] as const).every((k) => typeof g[k] === "number" && Number.isFinite(g[k]))
    && (g.width as number) > 0 && (g.height as number) > 0;
}

export function sameGeometry(a: Geometry | undefined, b: Geometry | undefined): boolean {
  if (!a || !b) return a === b;
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

/**
 * The shell answers positions and sizes in physical pixels and takes the stored geometry in
 * logical ones: divided by the window's scale factor, rounded to whole pixels.
 */
export function toGeometry(
  pos: { x: number; y: number },
  size: { width: number; height: number },
  scale = 1,
): Geometry {
  const s = Number.isFinite(scale) && scale > 0 ? scale : 1;
  return {
    x: Math.round(pos.x / s),
    y: Math.round(pos.y / s),
    width: Math.round(size.width / s),
    height: Math.round(size.height / s),
  };
}

/**
 * A load that is tried again on the next use when it failed (the shell sets a damaged store file
 * aside and starts it empty, so a later try can succeed); a successful load is kept.
 */
export function retryingLoad<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | undefined;
  return () => {
    if (!pending) {
      const attempt = load();
      pending = attempt;
      attempt.catch(() => {
        if (pending === attempt) pending = undefined;
      });
    }
    return pending;
  };
}

export type Sleep = (ms: number) => Promise<void>;
export const sleep: Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Resolves with "done" when work settles first, "timeout" when ms pass first. */
export async function withTimeout(work: Promise<unknown>, ms: number, wait: Sleep = sleep): Promise<"done" | "timeout"> {
  return Promise.race([
    work.then(
      () => "done" as const,
      () => "done" as const,
    ),
    wait(ms).then(() => "timeout" as const),
  ]);
}

export interface RestoreDeps {
  readGeometry(): Promise<unknown>;
  applyGeometry(g: Geometry): Promise<unknown>;
  /** Runs once the geometry is applied (or given up on), before the window is shown. */
  beforeShow?(): Promise<unknown>;
  show(): Promise<unknown>;
  wait?: Sleep;
  log?(message: string, err?: unknown): void;
}

/**
 * Applies the stored geometry (giving up waiting after 1,500 ms), then shows the window, trying
 * once more 100 ms after a failed show. Answers whether the window was shown.
 */
export async function restoreAndShow(deps: RestoreDeps): Promise<boolean> {
  const wait = deps.wait ?? sleep;
  const log = deps.log ?? (() => undefined);
  const apply = (async () => {
    const stored = await deps.readGeometry();
    if (!isGeometry(stored)) return;
    await deps.applyGeometry(stored);
  })().catch((err) => log("[pip] restoring geometry failed:", err));
  if ((await withTimeout(apply, RESTORE_TIMEOUT_MS, wait)) === "timeout") {
    log("[pip] restoring geometry timed out; showing anyway");
  }
  await deps.beforeShow?.().catch((err) => log("[pip] before showing:", err));
  try {
    await deps.show();
    return true;
  } catch (err) {
    log("[pip] show_pip_window failed, retrying:", err);
  }
  await wait(SHOW_RETRY_MS);
  try {
    await deps.show();
    return true;
  } catch (err) {
    log("[pip] show_pip_window failed:", err);
    return false;
  }
}

export interface SaverDeps {
  measure(): Promise<Geometry>;
  persist(g: Geometry): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  log?(message: string, err?: unknown): void;
}

/** Saves the geometry SAVE_DEBOUNCE_MS after the last change notice, when it differs from the last saved. */
export class GeometrySaver {
  private timer: unknown = undefined;
  private last: Geometry | undefined;
  // While waiting for the baseline, change notices are held, not measured.
  private waiting = false;
  private held = false;
  // Flushes run one after another, so an older measurement is never written after a newer one.
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly deps: SaverDeps, initial?: Geometry) {
    this.last = initial;
  }

  /** A move or resize happened (or may have). */
  changed(): void {
    if (this.waiting) {
      this.held = true;
      return;
    }
    if (this.timer !== undefined) this.deps.clearTimer(this.timer);
    this.timer = this.deps.setTimer(() => {
      this.timer = undefined;
      void this.flush();
    }, SAVE_DEBOUNCE_MS);
  }

  /** Holds change notices until baseline() (then they count as one). */
  waitForBaseline(): void {
    this.waiting = true;
  }

  /** Takes the window's current geometry as the saved one, without writing it (undefined: unknown). */
  baseline(g: Geometry | undefined): void {
    if (isGeometry(g)) this.last = g;
    this.waiting = false;
    if (this.held) {
      this.held = false;
      this.changed();
    }
  }

  get lastSaved(): Geometry | undefined {
    return this.last;
  }

  flush(): Promise<boolean> {
    const run = this.queue.then(() => this.flushNow());
    this.queue = run;
    return run;
  }

  private async flushNow(): Promise<boolean> {
    try {
      const g = await this.deps.measure();
      if (!isGeometry(g) || sameGeometry(g, this.last)) return false;
      await this.deps.persist(g);
      this.last = g;
      return true;
    } catch (err) {
      this.deps.log?.("[pip] saving geometry failed:", err);
      return false;
    }
  }

  cancel(): void {
    if (this.timer !== undefined) this.deps.clearTimer(this.timer);
    this.timer = undefined;
  }
}


export interface TrackDeps extends Omit<RestoreDeps, "beforeShow"> {
  saver: GeometrySaver;
  measure(): Promise<Geometry>;
  /** Calls `onChange` at every move of the window; resolves once listening. */
  listenMoves(onChange: () => void): Promise<unknown>;
}

/**
 * The compact window's start: listens for its moves before anything can move it, restores and
 * shows it (restoreAndShow), and takes the geometry it has just before it is shown as the saved
 * one. A move heard before that baseline is saved after it, when the window is no longer there;
 * one made by restoring is not. Answers whether the window was shown.
 */
export async function restoreShowAndTrack(deps: TrackDeps): Promise<boolean> {
  const log = deps.log ?? (() => undefined);
  deps.saver.waitForBaseline();
  try {
    await deps.listenMoves(() => deps.saver.changed());
  } catch (err) {
    log("[pip] listening to moves failed:", err);
  }
  return restoreAndShow({
    ...deps,
    beforeShow: async () => {
      let g: Geometry | undefined;
      try {
        g = await deps.measure();
      } catch (err) {
        log("[pip] reading geometry failed:", err);
      }
      deps.saver.baseline(g);
    },
  });
}
