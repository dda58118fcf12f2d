import { existsSync } from "node:fs";

/** Debian's Chromium binary (the /usr/bin/chromium wrapper as a fall-back), or null. */
export function chromiumPath() {
  for (const p of [process.env.VURN_CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (p && existsSync(p)) return p;
  }
  return null;
}
