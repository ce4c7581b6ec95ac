import { listen, type UnlistenFn } from "./events";

/** Levels of the shell's log forwarding: 1 error, 2 warn, 3 info, 4 debug, 5 trace. */
export interface LogRecord {
  level: number;
  message: string;
}

export function forwardToConsole(record: LogRecord, target: Console = console): void {
  const message = typeof record?.message === "string" ? record.message : String(record?.message);
  switch (record?.level) {
    case 1:
      target.error(message);
      break;
    case 2:
      target.warn(message);
      break;
    case 4:
    case 5:
      target.debug(message);
      break;
    default:
      target.info(message);
  }
}

/** Copies the shell's log lines to this page's console. */
export function attachConsole(): Promise<UnlistenFn> {
  return listen<LogRecord>("log://log", (e) => forwardToConsole(e.payload));
}
