// Bundles page modules that run without a browser into a temporary folder (under TMPDIR), so that
// node's test runner can import them; the folder goes once the bundle is imported.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import * as esbuild from "esbuild";
import { webDir } from "./paths.mjs";

/** One bundle of the modules named, so that they share one copy of what they import. */
export async function loadUnit(...sources) {
  const out = mkdtempSync(join(tmpdir(), "vurn-web-unit-"));
  const file = join(out, "unit.mjs");
  try {
    await esbuild.build({
      absWorkingDir: webDir,
      stdin: {
        contents: sources.map((s) => `export * from ${JSON.stringify(resolve(webDir, s))};`).join("\n"),
        resolveDir: webDir,
        loader: "ts",
      },
      outfile: file,
      bundle: true,
      format: "esm",
      platform: "neutral",
      logLevel: "warning",
    });
    return await import(pathToFileURL(file).href);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
