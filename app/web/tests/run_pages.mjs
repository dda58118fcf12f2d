// Runs one page test file under node's test runner, or skips it (exit 77) without Chromium.
import { spawnSync } from "node:child_process";
import { chromiumPath } from "./support/chromium.mjs";

if (!chromiumPath()) {
  console.log("Debian's chromium is not installed (scripts/deps installs it): page tests skipped");
  process.exit(77);
}
const run = spawnSync(process.execPath, ["--test", ...process.argv.slice(2)], { stdio: "inherit" });
process.exit(run.status ?? 1);
