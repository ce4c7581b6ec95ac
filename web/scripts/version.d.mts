export function harveloVersion(): string;
