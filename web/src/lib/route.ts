export const COMPACT_PATH = "/feed/compact";

/** "/feed/compact" (with or without a trailing slash) is the compact page; every other path the start page. */
export function isCompactPath(pathname: string): boolean {
  return pathname.replace(/\/+$/, "") === COMPACT_PATH;
}
