import { ChimeScheduler } from "../lib/chime";
import { audioWhileFocused, playWebAudioChime, whenIdleAfterLoad } from "../lib/chimeAudio";
import { CompactList } from "../lib/compactList";
import { bridge, command, guarded, inDesktop, warnOutsideDesktop } from "../lib/desktop";
import { el } from "../lib/dom";
import { GEOMETRY_KEY, GeometrySaver, PIP_STATE_FILE, restoreShowAndTrack, retryingLoad, toGeometry, type Geometry } from "../lib/geometry";
import { listenThenReady } from "../lib/pipListen";
import { readSoundOn, writeSoundOn } from "../lib/soundPref";

export interface HarveloPip {
  alerts(): object[];
  connectionState(): string;
  visible(): boolean;
  soundRequests(): number;
}

declare global {
  interface Window {
    harveloPip?: HarveloPip;
  }
}

const log = (message: string, err?: unknown) => (err === undefined ? console.warn(message) : console.error(message, err));

export function mountCompact(root: HTMLElement): void {
  let connectionState = "connecting";
  let visible = false;
  let soundOn = readSoundOn();

  // --- view ---
  const stateBadge = el("span", { class: "badge", id: "pip-connection", "data-state": connectionState }, connectionState);
  const soundButton = el("button", { type: "button", class: "icon-button", id: "pip-sound", "aria-pressed": String(soundOn) });
  const closeButton = el("button", { type: "button", class: "icon-button", id: "pip-close", title: "Hide", "aria-label": "Hide" }, "\u00d7");
  const header = el("header", { class: "pip-header", id: "pip-drag" }, el("span", { class: "pip-title" }, "Harvelo"), stateBadge, soundButton, closeButton);
  const list = el("ul", { class: "pip-list", id: "pip-alerts" });
  const empty = el("p", { class: "pip-empty" }, "No alerts yet");
  root.replaceChildren(el("main", { class: "pip" }, header, el("section", { class: "pip-body" }, empty, list)));

  const renderSound = () => {
    soundButton.textContent = soundOn ? "Sound on" : "Sound off";
    soundButton.setAttribute("aria-pressed", String(soundOn));
  };
  renderSound();

  const alerts = new CompactList(list, empty);
  const renderState = () => {
    stateBadge.textContent = connectionState;
    stateBadge.dataset.state = connectionState;
  };

  // --- chime ---
  const chime = new ChimeScheduler({
    soundOn: () => soundOn,
    visible: () => visible,
    hasFocus: () => document.hasFocus(),
    playNative: () => command("play_alert_sound"),
    playLocal: playWebAudioChime,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    onError: (err) => console.error("[pip] chime:", err),
  });

  window.harveloPip = {
    alerts: () => alerts.toArray() as object[],
    connectionState: () => connectionState,
    visible: () => visible,
    soundRequests: () => chime.soundRequests,
  };

  soundButton.addEventListener("click", () => {
    soundOn = !soundOn;
    writeSoundOn(soundOn);
    renderSound();
  });

  whenIdleAfterLoad(() => alerts.warmUp());
  audioWhileFocused(window, (err) => console.warn("[pip] audio context:", err));

  const onAlert = (alert: unknown) => {
    if (!alerts.add(alert)) return;
    chime.alertArrived();
  };

  if (!inDesktop()) {
    warnOutsideDesktop("pip");
    return;
  }

  let closing = false;

  // --- relay events, then announce the page ---
  void (async () => {
    const events = await bridge.events();
    await listenThenReady(
      {
        listen: (name, handler) => events.listen<unknown>(name, (e) => handler(e.payload)),
        ready: () => command("pip_ready"),
        logError: (message, err) => console.error(message, err),
      },
      [
        { name: "new-alert", handler: onAlert, required: true },
        {
          name: "harvelo://connection-state",
          handler: (s) => {
            connectionState = typeof s === "string" ? s : String(s);
            renderState();
          },
          required: true,
        },
        {
          name: "pip://visibility",
          handler: (v) => {
            visible = v === true;
            if (!visible) chime.cancel();
          },
          required: false,
        },
        {
          name: "harvelo://user-changed",
          handler: () => {
            alerts.clear();
            chime.cancel();
          },
          required: false,
        },
      ],
    );
  })().catch((err) => console.error("[pip] subscribe failed:", err));

  // --- geometry, show ---
  const openStore = retryingLoad(() => bridge.store().then((m) => m.Store.load(PIP_STATE_FILE)));
  const measure = async (): Promise<Geometry> => {
    const w = (await bridge.window()).currentWindow;
    const [pos, size, scale] = await Promise.all([w.outerPosition(), w.innerSize(), w.scaleFactor()]);
    return toGeometry(pos, size, scale);
  };
  const saver = new GeometrySaver({
    measure,
    persist: async (g) => {
      const store = await openStore();
      await store.set(GEOMETRY_KEY, g);
      await store.save();
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    log,
  });

  window.addEventListener("resize", () => saver.changed());
  void restoreShowAndTrack({
    saver,
    measure,
    listenMoves: async (onChange) => {
      const events = await bridge.events();
      await events.listen("window://moved", () => {
        if (!closing) onChange();
      });
    },
    readGeometry: async () => (await openStore()).get(GEOMETRY_KEY),
    applyGeometry: (g) => command("set_pip_geometry", { x: g.x, y: g.y, width: g.width, height: g.height }),
    show: () => command("show_pip_window"),
    log,
  });

  // --- window behaviour ---
  header.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest("button"))) return;
    void guarded("pip", "start_dragging", async () => (await bridge.window()).currentWindow.startDragging(), undefined);
  });
  closeButton.addEventListener("click", () => {
    void guarded("pip", "hide_pip_window", () => command("hide_pip_window"), undefined);
  });
  window.addEventListener("focus", () => {
    void guarded("pip", "set_always_on_top", async () => (await bridge.window()).currentWindow.setAlwaysOnTop(true), undefined);
  });

  const onLeave = () => {
    if (closing) return;
    closing = true;
    chime.cancel();
    void guarded("pip", "pip_closing", () => command("pip_closing"), undefined);
  };
  window.addEventListener("pagehide", onLeave);
  window.addEventListener("beforeunload", onLeave);
}
