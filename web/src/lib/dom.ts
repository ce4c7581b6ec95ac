// Small DOM helpers: elements are built with textContent only, never from HTML strings.

type Attrs = Record<string, string>;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

// Made once: building a formatter costs far more than using one.
let timeFormat: Intl.DateTimeFormat | undefined;

export function formatTime(createdAt: unknown): string {
  if (typeof createdAt !== "string" && typeof createdAt !== "number") return "";
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return String(createdAt);
  timeFormat ??= new Intl.DateTimeFormat([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return timeFormat.format(d);
}

export function field(alert: unknown, key: string): string {
  if (alert === null || typeof alert !== "object") return "";
  const v = (alert as Record<string, unknown>)[key];
  return v === undefined || v === null ? "" : String(v);
}
