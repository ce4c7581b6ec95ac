// The start page's update offer: follows the shell's four update events, asks once for the
// pending update, and installs with the user's consent.

export interface PendingUpdate {
  version: string;
  currentVersion: string;
  mandatory: boolean;
  source: string;
}

export interface Progress {
  downloaded: number;
  contentLength: number | null;
}

export type OfferState = "available" | "ready" | "downloading" | "installing" | "error";

export interface Offer {
  update: PendingUpdate;
  state: OfferState;
  progress?: Progress;
  error?: string;
}

export interface OfferDeps {
  listen(event: string, handler: (payload: unknown) => void): Promise<unknown>;
  invoke(cmd: string): Promise<unknown>;
  render(offer: Offer | undefined): void;
  warn(message: string, detail: unknown): void;
}

export const UPDATE_EVENTS = {
  available: "updater://update-available",
  ready: "updater://ready",
  progress: "updater://progress",
  installing: "updater://installing",
} as const;

function asPending(value: unknown): PendingUpdate | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== "string" || typeof v.source !== "string") return undefined;
  return {
    version: v.version,
    currentVersion: typeof v.currentVersion === "string" ? v.currentVersion : "",
    mandatory: v.mandatory === true,
    source: v.source,
  };
}

export class UpdateOffer {
  private offer: Offer | undefined;

  constructor(private readonly deps: OfferDeps) {}

  current(): Offer | undefined {
    return this.offer;
  }

  /** Subscribes to the four events, then asks once for an update already pending. */
  async start(): Promise<void> {
    await Promise.all([
      this.deps.listen(UPDATE_EVENTS.available, (p) => this.notice(p)),
      this.deps.listen(UPDATE_EVENTS.ready, (p) => this.ready(p)),
      this.deps.listen(UPDATE_EVENTS.progress, (p) => this.progress(p)),
      this.deps.listen(UPDATE_EVENTS.installing, () => this.installing()),
    ]);
    let pending: unknown = null;
    try {
      pending = await this.deps.invoke("get_pending_update");
    } catch (err) {
      this.deps.warn("[updater] get_pending_update failed:", err);
    }
    if (pending !== null) this.notice(pending);
  }

  /** A found update: offered when it is mandatory or was not a periodic re-find. */
  notice(payload: unknown): void {
    const update = asPending(payload);
    if (!update || (!update.mandatory && update.source === "recheck")) return;
    if (this.offer && this.offer.update.version === update.version && this.offer.state !== "error") {
      this.offer = { ...this.offer, update };
    } else {
      this.offer = { update, state: "available" };
    }
    this.deps.render(this.offer);
  }

  ready(payload: unknown): void {
    const version = (payload as { version?: unknown } | null)?.version;
    if (!this.offer || this.offer.state !== "available" || this.offer.update.version !== version) return;
    this.offer = { ...this.offer, state: "ready" };
    this.deps.render(this.offer);
  }

  progress(payload: unknown): void {
    if (!this.offer || typeof payload !== "object" || payload === null) return;
    const p = payload as Record<string, unknown>;
    if (typeof p.downloaded !== "number") return;
    const contentLength = typeof p.contentLength === "number" ? p.contentLength : null;
    this.offer = { ...this.offer, progress: { downloaded: p.downloaded, contentLength } };
    this.deps.render(this.offer);
  }

  installing(): void {
    if (!this.offer) return;
    this.offer = { ...this.offer, state: "installing" };
    this.deps.render(this.offer);
  }

  /** The user's consent. */
  async install(): Promise<void> {
    const offer = this.offer;
    if (!offer || offer.state === "downloading" || offer.state === "installing") return;
    this.offer = { ...offer, state: offer.state === "ready" ? "installing" : "downloading", error: undefined };
    this.deps.render(this.offer);
    try {
      await this.deps.invoke("install_update");
    } catch (err) {
      this.deps.warn("[updater] install failed:", err);
      this.offer = { ...this.offer, state: "error", error: String(err) };
      this.deps.render(this.offer);
    }
  }
}

/** The status line of an offer. */
export function describe(offer: Offer): string {
  switch (offer.state) {
    case "available":
      return "";
    case "ready":
      return "Ready to install";
    case "downloading": {
      const p = offer.progress;
      if (!p) return "Downloading…";
      return p.contentLength ? `Downloading… ${Math.floor((p.downloaded * 100) / p.contentLength)}%` : `Downloading… ${p.downloaded} bytes`;
    }
    case "installing":
      return "Installing…";
    case "error":
      return offer.error ?? "Update failed";
  }
}
