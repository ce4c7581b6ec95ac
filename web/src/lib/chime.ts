// When the compact page sounds its chime: 100 ms after the last alert of a run, when the sound
// switch is on and the window is visible; natively while the page does not have the focus,
// otherwise (or when the native request fails) with the page's own synthesised chime.

export const CHIME_DELAY_MS = 100;

export interface ChimeDeps {
  soundOn(): boolean;
  visible(): boolean;
  hasFocus(): boolean;
  /** Asks the shell for its chime; rejects when the request fails. */
  playNative(): Promise<unknown>;
  /** Plays the chime in the page. */
  playLocal(): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  onError?(err: unknown): void;
}

export type ChimeOutcome = "native" | "local" | "native-failed-local" | "skipped";

export class ChimeScheduler {
  private timer: unknown = undefined;
  private requests = 0;

  constructor(private readonly deps: ChimeDeps) {}

  /** Called for each new alert; restarts the 100 ms wait. */
  alertArrived(): void {
    if (this.timer !== undefined) this.deps.clearTimer(this.timer);
    this.timer = this.deps.setTimer(() => {
      this.timer = undefined;
      void this.fire();
    }, CHIME_DELAY_MS);
  }

  cancel(): void {
    if (this.timer !== undefined) this.deps.clearTimer(this.timer);
    this.timer = undefined;
  }

  get pending(): boolean {
    return this.timer !== undefined;
  }

  /** Number of chimes asked for so far (native or in the page). */
  get soundRequests(): number {
    return this.requests;
  }

  async fire(): Promise<ChimeOutcome> {
    const d = this.deps;
    if (!d.soundOn() || !d.visible()) return "skipped";
    this.requests += 1;
    if (d.hasFocus()) {
      this.playLocalSafely();
      return "local";
    }
    try {
      await d.playNative();
      return "native";
    } catch (err) {
      d.onError?.(err);
      this.playLocalSafely();
      return "native-failed-local";
    }
  }

  private playLocalSafely(): void {
    try {
      this.deps.playLocal();
    } catch (err) {
      this.deps.onError?.(err);
    }
  }
}
