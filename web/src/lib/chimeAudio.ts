// The two-tone chime synthesised in the page with Web Audio: 1800 Hz for 40 ms at 0.18 with a
// 2 ms linear fade-in, then 1200 Hz for 75 ms at 0.12, back to back.

export const TONES = [
  { frequency: 1800, duration: 0.04, amplitude: 0.18, fadeIn: 0.002 },
  { frequency: 1200, duration: 0.075, amplitude: 0.12, fadeIn: 0 },
] as const;

/** The parts of an AudioContext that the chime uses. */
export interface ChimeAudioContext {
  readonly currentTime: number;
  readonly destination: unknown;
  readonly state?: string;
  resume?(): Promise<void>;
  suspend?(): Promise<void>;
  close?(): Promise<void>;
  createOscillator(): {
    type: string;
    frequency: { value: number };
    connect(node: unknown): unknown;
    start(when: number): void;
    stop(when: number): void;
  };
  createGain(): {
    gain: {
      value: number;
      setValueAtTime(v: number, t: number): unknown;
      linearRampToValueAtTime(v: number, t: number): unknown;
    };
    connect(node: unknown): unknown;
  };
}

export function scheduleChime(ctx: ChimeAudioContext): number {
  let t = ctx.currentTime + 0.005;
  for (const tone of TONES) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = tone.frequency;
    if (tone.fadeIn > 0) {
      gain.gain.setValueAtTime(0, t);
      gain.gain.linearRampToValueAtTime(tone.amplitude, t + tone.fadeIn);
    } else {
      gain.gain.setValueAtTime(tone.amplitude, t);
    }
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t);
    osc.stop(t + tone.duration);
    t += tone.duration;
  }
  return t;
}

/**
 * How long the context keeps running after its last sound. A running context renders audio
 * (silence included) all the time, which costs the page's process CPU for as long as it runs;
 * suspended, it costs nothing and resumes in a moment.
 */
export const SUSPEND_AFTER_MS = 1000;

/**
 * The page's one audio context and what it is doing. A suspension takes a moment, during which
 * the context still reads "running": a chime asked for then must resume it first, or it would
 * be scheduled on a context about to stop.
 */
class PageAudio {
  private quietTimer: ReturnType<typeof setTimeout> | undefined;
  private suspending = false;
  private soundEndsAt = 0;

  constructor(readonly ctx: ChimeAudioContext) {}

  /**
   * Plays `schedule` (which answers when its sound ends) now, or, with `resume`, once a
   * suspended context runs again.
   */
  sound(schedule: (ctx: ChimeAudioContext) => number, resume = true): void {
    const ctx = this.ctx;
    const play = () => this.suspendWhenQuiet(schedule(ctx));
    // Suspended by us or by the engine ("suspended", or WebKit's "interrupted").
    const stopped = ctx.state !== undefined && ctx.state !== "running";
    if (resume && (this.suspending || stopped) && ctx.resume) {
      this.clearQuietTimer();
      // Resuming after a suspension still under way is queued behind it: the context ends up
      // running either way.
      void ctx.resume().then(play, play);
      return;
    }
    play();
  }

  /** Closes the context once its last sound has ended. */
  close(): void {
    this.clearQuietTimer();
    const ctx = this.ctx;
    if (!ctx.close) return;
    const delay = Math.max(0, (this.soundEndsAt - ctx.currentTime) * 1000);
    setTimeout(() => void ctx.close?.().catch(() => undefined), delay);
  }

  private clearQuietTimer(): void {
    if (this.quietTimer !== undefined) clearTimeout(this.quietTimer);
    this.quietTimer = undefined;
  }

  private suspendWhenQuiet(soundEndsAt: number): void {
    const ctx = this.ctx;
    this.soundEndsAt = Math.max(this.soundEndsAt, soundEndsAt);
    if (!ctx.suspend) return;
    this.clearQuietTimer();
    const delay = Math.max(0, (soundEndsAt - ctx.currentTime) * 1000) + SUSPEND_AFTER_MS;
    this.quietTimer = setTimeout(() => {
      this.quietTimer = undefined;
      if (ctx.state !== "running" || !ctx.suspend) return;
      this.suspending = true;
      const done = () => {
        this.suspending = false;
      };
      ctx.suspend().then(done, done);
    }, delay);
  }
}

let shared: PageAudio | undefined;

/** A silent tone: the engine starts its audio output on the first sound it is given. */
export function scheduleSilence(ctx: ChimeAudioContext): number {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  gain.gain.setValueAtTime(0, ctx.currentTime);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(ctx.currentTime);
  osc.stop(ctx.currentTime + 0.01);
  return ctx.currentTime + 0.01;
}

function makeAudio(): PageAudio | undefined {
  const Ctor =
    (globalThis as { AudioContext?: new () => ChimeAudioContext }).AudioContext ??
    (globalThis as { webkitAudioContext?: new () => ChimeAudioContext }).webkitAudioContext;
  return Ctor ? new PageAudio(new Ctor()) : undefined;
}

/**
 * Makes the page's audio context and starts its output with a silent tone, ahead of the first
 * chime: both can hold up the page for a long moment, which must not happen while alerts arrive.
 * The context is then suspended until a chime needs it. Answers false when the page has no Web
 * Audio.
 */
export function warmUpWebAudio(): boolean {
  if (shared) return true;
  shared = makeAudio();
  if (!shared) return false;
  shared.sound(scheduleSilence, false);
  return true;
}

/**
 * Lets the page's audio context go (once its last sound has ended), with the memory the
 * engine's audio output holds; the next warm-up or chime makes a new one.
 */
export function releaseWebAudio(): void {
  shared?.close();
  shared = undefined;
}

/** Plays the chime on the page's context; throws when the page has no Web Audio. */
export function playWebAudioChime(): void {
  shared ??= makeAudio();
  if (!shared) throw new Error("Web Audio is not available");
  shared.sound(scheduleChime);
}

/** Runs `fn` once the page has loaded and has a quiet moment. */
export function whenIdleAfterLoad(fn: () => void, win: Window = window): void {
  const idle = () => {
    const ric = (win as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
    if (typeof ric === "function") ric.call(win, fn, { timeout: 2000 });
    else win.setTimeout(fn, 250);
  };
  if (win.document.readyState === "complete") idle();
  else win.addEventListener("load", idle, { once: true });
}

/**
 * The page synthesises its chime only while its window has the focus (otherwise the shell plays
 * it), so its audio costs memory only then: made ready when the window gains the focus (or has it
 * once the page has loaded), let go when it loses it.
 */
export function audioWhileFocused(win: Window = window, onError: (err: unknown) => void = () => undefined): void {
  const ready = () => {
    try {
      warmUpWebAudio();
    } catch (err) {
      onError(err);
    }
  };
  whenIdleAfterLoad(() => {
    if (win.document.hasFocus()) ready();
  }, win);
  win.addEventListener("focus", ready);
  win.addEventListener("blur", () => releaseWebAudio());
}
