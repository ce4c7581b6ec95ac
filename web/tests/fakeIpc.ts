import type { HarveloIpc, IpcEvent } from "../src/bridge/ipc";

export interface Call {
  cmd: string;
  args: unknown;
}

/** A stand-in for the shell's injected global; answers come from a handler per command. */
export class FakeIpc implements HarveloIpc {
  calls: Call[] = [];
  callbacks = new Map<number, (e: IpcEvent) => void>();
  unregistered: number[] = [];
  private nextId = 1;
  answers: Record<string, (args: unknown) => unknown> = {};

  constructor(readonly label = "pip") {}

  invoke(cmd: string, args?: unknown): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers[cmd];
    if (!answer) return Promise.resolve(null);
    try {
      return Promise.resolve(answer(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  transformCallback(cb: (e: IpcEvent) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, cb);
    return id;
  }

  unregisterCallback(id: number): void {
    this.unregistered.push(id);
    this.callbacks.delete(id);
  }

  dispatch(handler: number, event: IpcEvent): void {
    this.callbacks.get(handler)?.(event);
  }
}

export function installIpc(fake: FakeIpc | undefined): void {
  const g = globalThis as { __harvelo_ipc?: unknown };
  if (fake) g.__harvelo_ipc = fake;
  else delete g.__harvelo_ipc;
}
