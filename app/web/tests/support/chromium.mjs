import { existsSync } from "node:fs";

/** Debian's Chromium (VURN_CHROMIUM names another), or null. */
export function chromiumPath() {
  for (const p of [process.env.VURN_CHROMIUM, "/usr/bin/chromium"]) {
    if (p && existsSync(p)) return p;
  }
  return null;
}

/**
 * What to start: Debian's /usr/bin/chromium is a shell script that adds the desktop's own flags
 * (extensions, GPU rasterisation) before starting the browser in /usr/lib/chromium; the tests
 * start that browser directly, with only their own flags. VURN_CHROMIUM is started as named.
 */
export function chromiumBinary() {
  const path = chromiumPath();
  if (path === "/usr/bin/chromium" && existsSync("/usr/lib/chromium/chromium")) return "/usr/lib/chromium/chromium";
  return path;
}
