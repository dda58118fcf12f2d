// The wording as plain tables, without a browser.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadUnit } from "../support/units.mjs";

const w = await loadUnit("src/words/format.ts");

const installed = { pipeline_id: "p", model_name: "m.gguf", alias: "m", installed: true, serving: true };

test("status lines and tones", () => {
  const now = 1_000_000;
  const cases = [
    [{ ...installed, installed: false, serving: false, progress: { stage: "d", pct: 0 } }, "Starting the download…", "busy"],
    [{ ...installed, installed: false, serving: false, progress: { stage: "d", pct: 1 } }, "Downloading 1%", "busy"],
    [
      { ...installed, installed: false, serving: false, progress: { stage: "d", pct: 42, bytes_per_sec: 12_500_000, eta_secs: 150 } },
      "Downloading 42% · 12.5 MB/s · 3 min left",
      "busy",
    ],
    [{ ...installed, installed: false, serving: false, progress: { stage: "d", pct: 0, bytes_per_sec: 2_000_000 } }, "Downloading 0% · 2.0 MB/s", "busy"],
    [{ ...installed, installed: false, serving: false, download_error: "stalled", retry_at: now }, "Download failed", "off"],
    [{ ...installed, installed: false, serving: false }, "Not downloaded", "off"],
    [{ ...installed, serving: false, backup: true, state: "starting" }, "Backup · Getting ready…", "off"],
    [{ ...installed, serving: false, backup: true, state: "loading", state_since: now - 10, load_expected_secs: 40 }, "Backup · Loading into memory · about 25%", "off"],
    [{ ...installed, serving: false, backup: true, state: "loaded" }, "Backup · Loaded in memory", "off"],
    [{ ...installed, serving: false, backup: true, state: "failed" }, "Backup · Couldn't load", "bad"],
    [{ ...installed, serving: false, backup: true }, "Backup · Loads when your first model can't answer", "off"],
    [{ ...installed, serving: false }, "Downloaded · Not serving", "off"],
    [{ ...installed, state: "starting" }, "Starting serving…", "busy"],
    [{ ...installed, state: "loading", state_since: now - 30, load_expected_secs: 20 }, "Ready to serve · Loading into memory · about 99%", "good"],
    [{ ...installed, state: "loading", state_since: now - 30 }, "Ready to serve · Loading into memory · 30 s", "good"],
    [{ ...installed, state: "loading", state_since: now + 5 }, "Ready to serve · Loading into memory · 0 s", "good"],
    [{ ...installed, state: "loading" }, "Ready to serve · Loading into memory", "good"],
    [{ ...installed, state: "loaded", layers_on_gpu: 20, layers: 32 }, "Ready to serve · Loaded, partly on the CPU", "good"],
    [{ ...installed, state: "loaded", layers_on_gpu: 32, layers: 32 }, "Ready to serve · Loaded in memory", "good"],
    [{ ...installed, state: "loaded" }, "Ready to serve · Loaded in memory", "good"],
    [{ ...installed, state: "failed", load_error: "oom" }, "Ready to serve · Couldn't load", "bad"],
    [{ ...installed, state: "idle", settings: { keep_loaded: true } }, "Ready to serve · Keep loaded requested", "good"],
    [{ ...installed, state: "idle" }, "Ready to serve · Loads on its first request", "good"],
    [{ ...installed }, "Ready to serve", "good"],
  ];
  for (const [model, line, tone] of cases) {
    assert.equal(w.modelStatusLine(model, now), line, JSON.stringify(model));
    assert.equal(w.statusTone(model), tone, JSON.stringify(model));
  }
});

// A model whose new file a deploy brings in place of the one that served: the line under its status
// says nothing serves under its name until the file is in, and once the download failed, that it
// isn't served; every other model has none.
test("the replacement line", () => {
  const replacing = { ...installed, installed: false, serving: false, replacing: true };
  const cases = [
    [{ ...replacing, progress: { stage: "d", pct: 42 } }, "Being replaced: not served until its new file is in."],
    [{ ...replacing, progress: { stage: "d", pct: 0 } }, "Being replaced: not served until its new file is in."],
    [replacing, "Being replaced: not served until its new file is in."],
    [{ ...replacing, download_error: "store 500" }, "Not served: its new file didn't download."],
    [{ ...replacing, installed: true }, null],
    [{ ...installed, installed: false, serving: false, download_error: "store 500" }, null],
    [{ ...installed, installed: false, serving: false, progress: { stage: "d", pct: 42 } }, null],
    [installed, null],
  ];
  for (const [model, line] of cases) assert.equal(w.replacementLine(model), line, JSON.stringify(model));
  // The row's label stays as ever.
  assert.equal(w.modelStatusLine({ ...replacing, download_error: "x" }, 0), "Download failed");
});

test("progress text, durations, sizes and tokens", () => {
  assert.equal(w.progressText({ stage: "d", pct: 0 }), "Starting…");
  for (const [secs, text] of [
    [59, "59 s"],
    [60, "1 min"],
    [61, "2 min"],
    [3541, "1 h 0 min"],
    [7260, "2 h 1 min"],
  ]) {
    assert.equal(w.formatDuration(secs), text);
  }
  for (const [bytes, size, decimal, gib] of [
    [2 ** 30 - 1, "1024 MB", "1.1 GB", "1 GB"],
    [2 ** 30, "1.0 GB", "1.1 GB", "1 GB"],
    [999_999_999, "954 MB", "1000.0 MB", "1 GB"],
    [500_000_000, "477 MB", "500.0 MB", "0 GB"],
    [8_589_934_592, "8.0 GB", "8.6 GB", "8 GB"],
  ]) {
    assert.equal(w.formatSize(bytes), size, `size ${bytes}`);
    assert.equal(w.formatBytesDecimal(bytes), decimal, `decimal ${bytes}`);
    assert.equal(w.formatGiB(bytes), gib, `GiB ${bytes}`);
  }
  // A small model's figures are its own, never rounded down to nothing.
  for (const [bytes, size] of [
    [0, "0 MB"],
    [1000, "1 KB"],
    [28_672, "28 KB"],
    [524_288, "1 MB"],
    [3 * 2 ** 20, "3 MB"],
  ]) {
    assert.equal(w.formatSize(bytes), size, `size ${bytes}`);
  }
  for (const [tokens, text] of [
    [256, "256"],
    [1023, "1023"],
    [1024, "1K"],
    [20000, "20K"],
    [32768, "32K"],
  ]) {
    assert.equal(w.formatTokens(tokens), text, `tokens ${tokens}`);
  }
  assert.equal(w.formatAgo(3 * 60_000 + 59_000), "3 min ago");
  assert.equal(w.formatAgo(61 * 60_000), "1 h ago");
});

test("names and labels", () => {
  for (const [file, label] of [
    ["Qwen3-8B-Q4_K_M.gguf", "Q4_K_M"],
    ["model.bf16.gguf", "BF16"],
    ["model_Q4_K_M.gguf", "gguf"],
    ["Llama-3.2-3B-Instruct-IQ4_XS.gguf", "IQ4_XS"],
    ["phi-4-q8_0.gguf", "Q8_0"],
    ["tiny-f16.gguf", "F16"],
    ["tiny-F32.gguf", "F32"],
    ["tiny-f64.gguf", "gguf"],
    ["Qwen3-8B.gguf", "gguf"],
  ]) {
    assert.equal(w.quantLabel(file), label, file);
  }
  assert.equal(w.deviceDisplayName("a1b2c3", ""), "node-A1B2");
  assert.equal(w.deviceDisplayName("a1b2c3", null), "node-A1B2");
  assert.equal(w.deviceDisplayName("a1b2c3", "Studio"), "Studio");
  assert.equal(w.shortHostName("studio.local.lan"), "studio");
  assert.equal(w.shortHostName(".hidden"), ".hidden");
  assert.equal(w.shortHostName("box"), "box");
  assert.equal(w.modelDisplayName({ display_name: "Gemma", alias: "g", model_name: "g.gguf" }), "Gemma");
  assert.equal(w.modelDisplayName({ alias: "g", model_name: "g.gguf" }), "g");
  assert.equal(w.modelDisplayName({ alias: null, model_name: "Model.GGUF" }), "Model");
  assert.equal(w.modelDisplayName({ alias: null, model_name: "model.gguf.part" }), "model.gguf.part");
});

test("a retry time is rounded up to the minute in the local zone and locale", () => {
  // Run with TZ=UTC (the test's environment); 1767268800 is 2026-01-01 12:00:00 UTC.
  assert.equal(process.env.TZ, "UTC");
  const model = { ...installed, installed: false, serving: false };
  const line = (at, locale) => w.modelStatusLine({ ...model, retry_at: at }, 0, locale);
  assert.equal(line(1767268801, "en-GB"), "Download retries at 12:01");
  assert.equal(line(1767268800, "en-GB"), "Download retries at 12:00");
  assert.equal(line(1767268859, "en-GB"), "Download retries at 12:01");
  assert.equal(line(1767268801, "en-US"), "Download retries at 12:01 PM");
});
