import { el } from "../lib/dom";
import { bridge, command, guarded, inDesktop, warnOutsideDesktop } from "../lib/desktop";
import { Relay, type RelayResult } from "../lib/relay";
import { UpdateOffer, describe, type Offer } from "../lib/updateOffer";
import { APP_VERSION } from "../lib/version";

export const FALLBACK_NAME = "Harvelo";

export interface HarveloDemo {
  relay(alerts: object[]): Promise<RelayResult>;
  setConnectionState(state: string): Promise<boolean>;
}

declare global {
  interface Window {
    harveloDemo?: HarveloDemo;
  }
}

export function mountStart(root: HTMLElement): void {
  const title = el("h1", { class: "title" }, FALLBACK_NAME);
  const version = el("span", { class: "version" }, `v${APP_VERSION}`);
  const openButton = el("button", { type: "button", class: "primary", id: "open-pip" }, "Open compact window");
  const status = el("p", { class: "status", id: "open-status", role: "status" });
  const connection = el("span", { class: "badge", id: "connection-state", "data-state": "none" }, "not reported");
  const updateText = el("span", { id: "update-text" });
  const updateStatus = el("span", { id: "update-status", role: "status" });
  const updateButton = el("button", { type: "button", class: "primary", id: "update-install" }, "Install");
  const updatePrompt = el("section", { class: "update", id: "update-prompt", hidden: "" }, updateText, updateButton, updateStatus);

  root.replaceChildren(
    el(
      "main",
      { class: "start" },
      el("header", { class: "start-header" }, el("img", { src: "/logo.svg", alt: "", class: "logo", width: "48", height: "48" }), title, version),
      el("p", { class: "tagline" }, "Real-time market alerts for futures traders"),
      el("div", { class: "actions" }, openButton),
      status,
      el("p", { class: "connection" }, "Connection: ", connection),
      updatePrompt,
    ),
  );

  if (inDesktop()) mountUpdateOffer(updatePrompt, updateText, updateButton, updateStatus);


  void guarded("main", "plugin:app|name", async () => (await bridge.app()).getName(), FALLBACK_NAME).then((name) => {
    const text = typeof name === "string" && name ? name : FALLBACK_NAME;
    title.textContent = text;
    document.title = text;
  });
  void guarded("main", "plugin:app|version", async () => (await bridge.app()).getVersion(), APP_VERSION).then((v) => {
    version.textContent = `v${typeof v === "string" && v ? v : APP_VERSION}`;
  });

  let opening = false;
  openButton.addEventListener("click", () => {
    if (opening) return;
    if (!inDesktop()) {
      warnOutsideDesktop("main");
      status.textContent = "The compact window is available in the desktop app only.";
      return;
    }
    opening = true;
    openButton.disabled = true;
    status.textContent = "";
    command("open_pip_window")
      .catch((err: unknown) => {
        console.error("[main] open_pip_window failed:", err);
        status.textContent = String(err);
      })
      .finally(() => {
        opening = false;
        openButton.disabled = false;
      });
  });

  const relay = new Relay(
    (cmd, args) => {
      if (!inDesktop()) {
        warnOutsideDesktop("relay");
        return Promise.resolve(null);
      }
      return command(cmd, args);
    },
    (message, err) => console.error(message, err),
  );

  window.harveloDemo = {
    relay: (alerts) => relay.relay(Array.isArray(alerts) ? alerts : []),
    setConnectionState: async (state) => {
      const changed = relay.setConnectionState(String(state));
      connection.textContent = String(state);
      connection.dataset.state = String(state);
      return changed;
    },
  };
}

function mountUpdateOffer(prompt: HTMLElement, text: HTMLElement, button: HTMLButtonElement, status: HTMLElement): void {
  const render = (offer: Offer | undefined) => {
    prompt.hidden = !offer;
    if (!offer) return;
    prompt.dataset.state = offer.state;
    text.textContent = `Update v${offer.update.version} available`;
    status.textContent = describe(offer);
    button.disabled = offer.state === "downloading" || offer.state === "installing";
  };
  const offer = new UpdateOffer({
    listen: async (event, handler) => (await bridge.events()).listen(event, (e) => handler(e.payload)),
    invoke: (cmd) => command(cmd),
    render,
    warn: (message, detail) => console.warn(message, detail),
  });
  button.addEventListener("click", () => void offer.install());
  offer.start().catch((err: unknown) => console.error("[updater] update offer failed:", err));
}
