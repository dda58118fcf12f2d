// What a page test file imports: the harness with one browser per file, launched on first use and
// closed when the file's tests are done.
import { after } from "node:test";
import * as harness from "./harness.mjs";

export * from "./harness.mjs";

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

/** Opens a page in the file's browser (see harness.openPage). */
export async function openPage(path, opts = {}) {
  browser ??= harness.launch();
  return harness.openPage(await browser, path, opts);
}
