// What a page test file imports: the harness with one browser per file, launched on first use and
// closed when the file's tests are done, and `test`, which keeps a file's cases to one shard of it
// when VURN_PAGE_SHARD is "i/n" (ctest runs a long file as n tests: every n-th case from the i-th).
import { after, test as nodeTest } from "node:test";
import * as harness from "./harness.mjs";

export * from "./harness.mjs";

const shard = /^(\d+)\/(\d+)$/.exec(process.env.VURN_PAGE_SHARD ?? "");
let cases = 0;
/** node:test's `test`, for this shard's cases only. */
export function test(...args) {
  const mine = !shard || cases++ % Number(shard[2]) === Number(shard[1]) - 1;
  if (mine) return nodeTest(...args);
}

let browser = null;
after(async () => {
  if (browser) await (await browser).close();
});

/** Opens a page in the file's browser (see harness.openPage). */
export async function openPage(path, opts = {}) {
  browser ??= harness.launch();
  return harness.openPage(await browser, path, opts);
}
