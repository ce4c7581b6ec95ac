export const SOUND_KEY = "harvelo_pip_sound";

type KeyValue = Pick<Storage, "getItem" | "setItem">;

function storage(): KeyValue | undefined {
  try {
    return (globalThis as { localStorage?: KeyValue }).localStorage;
  } catch {
    return undefined;
  }
}

/** The compact page's sound switch; on unless switched off before. */
export function readSoundOn(store: KeyValue | undefined = storage()): boolean {
  try {
    return store?.getItem(SOUND_KEY) !== "false";
  } catch {
    return true;
  }
}

export function writeSoundOn(on: boolean, store: KeyValue | undefined = storage()): void {
  try {
    store?.setItem(SOUND_KEY, on ? "true" : "false");
  } catch {
    // storage refused (private mode, quota): the switch still works for this page
  }
}
