import { invoke } from "./core";

/** A key-value store file of the shell, addressed by the resource id that loading it returns. */
export class Store {
  private constructor(readonly rid: number) {}

  static async load(path: string): Promise<Store> {
    const rid = await invoke<number>("plugin:store|load", { path });
    if (typeof rid !== "number") throw `unexpected store resource id: ${JSON.stringify(rid)}`;
    return new Store(rid);
  }

  /** The value under key, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const answer = await invoke<unknown>("plugin:store|get", { rid: this.rid, key });
    if (!Array.isArray(answer)) return undefined;
    const [value, exists] = answer as [T, boolean];
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { rid: this.rid, key, value });
  }

  async save(): Promise<void> {
    await invoke("plugin:store|save", { rid: this.rid });
  }
}
