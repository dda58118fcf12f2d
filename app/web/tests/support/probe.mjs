// Builds the kit's test page into a temporary folder (under TMPDIR) served under /probe/, removed
// when the test file's process ends.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as esbuild from "esbuild";
import { manifest, serveFolder } from "./harness.mjs";
import { webDir } from "./paths.mjs";

export async function buildProbe() {
  const out = mkdtempSync(join(tmpdir(), "vurn-web-probe-"));
  process.on("exit", () => rmSync(out, { recursive: true, force: true }));
  await esbuild.build({
    absWorkingDir: webDir,
    entryPoints: ["tests/probe/kit_probe.tsx"],
    outfile: join(out, "kit.js"),
    bundle: true,
    format: "esm",
    jsx: "automatic",
    jsxImportSource: "preact",
    logLevel: "warning",
  });
  const kitCss = manifest.pages.find((p) => p.path === "/setup.html").stylesheets;
  writeFileSync(
    join(out, "kit.html"),
    [
      "<!doctype html>",
      '<html lang="en"><head><meta charset="UTF-8" /><title>kit</title>',
      '<script type="module" crossorigin src="/probe/kit.js"></script>',
      ...kitCss.map((s) => `<link rel="stylesheet" crossorigin href="${s}">`),
      '</head><body><div id="app"></div></body></html>',
    ].join("\n"),
  );
  serveFolder("/probe/", out);
}
