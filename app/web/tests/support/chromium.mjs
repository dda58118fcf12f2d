import { existsSync } from "node:fs";

/** Debian's Chromium (VURN_CHROMIUM names another), or null. */
export function chromiumPath() {
  for (const p of [process.env.VURN_CHROMIUM, "/usr/bin/chromium"]) {
    if (p && existsSync(p)) return p;
  }
  return null;
}
