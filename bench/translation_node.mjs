// The Node peer of bench_translation's Anthropic rows: the OpenAI-to-Anthropic stream translator
// of the npm package @musistudio/llms, driven as its server drives it (a Response whose body is
// the chat-completions event stream, translated into a Response whose body is Anthropic's), on
// the same recorded streams, read in the same reads (split after each blank line, or in 16 KiB
// slices), one stream at a time, 30 warm-up and 200 timed streams. Prints one line per row:
//
//   <row> <ms per stream> <CPU ms per stream> <events per stream>
//
// (the CPU time is the whole process's, its collector's threads included).
//
//   node bench/translation_node.mjs <folder holding node_modules> <bench data folder>

import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const [modules, data] = process.argv.slice(2);
const require = createRequire(join(resolve(modules), "package.json"));

// The server is made only for its translators (it is never started); it logs a line for each it
// registers, which the rows' lines are told apart from by their names.
const Server = require("@musistudio/llms").default;
const server = new Server({ initialConfig: { providers: [], HOST: "127.0.0.1", PORT: 0, LOG: false } });
const translator = server.transformerService.getTransformer("Anthropic");
if (!translator || typeof translator.transformResponseIn !== "function") {
  console.error("could not measure: the package has no Anthropic stream translator");
  process.exit(2);
}

function blankLineReads(bytes) {
  const reads = [];
  for (let at = 0; at < bytes.length; ) {
    const blank = bytes.indexOf("\n\n", at);
    const end = blank < 0 ? bytes.length : blank + 2;
    reads.push(bytes.subarray(at, end));
    at = end;
  }
  return reads;
}

function slices(bytes, size) {
  const reads = [];
  for (let at = 0; at < bytes.length; at += size) reads.push(bytes.subarray(at, Math.min(at + size, bytes.length)));
  return reads;
}

// One stream through the translator: every output chunk kept, as the serving proxy's output.
async function translate(reads) {
  let i = 0;
  const body = new ReadableStream({
    pull(controller) {
      if (i < reads.length) controller.enqueue(reads[i++]);
      else controller.close();
    },
  });
  const upstream = new Response(body, { headers: { "Content-Type": "text/event-stream" } });
  const reply = await translator.transformResponseIn(upstream, { req: { id: "bench" } });
  const out = [];
  for await (const chunk of reply.body) out.push(chunk);
  return Buffer.concat(out.map((c) => (typeof c === "string" ? Buffer.from(c) : Buffer.from(c))));
}

function count(text, what) {
  let n = 0;
  for (let at = text.indexOf(what); at >= 0; at = text.indexOf(what, at + 1)) ++n;
  return n;
}

// What every translation must show before it is timed: one start, one stop, and the text of the
// input's deltas in its text deltas.
function check(input, output) {
  const text = output.toString("utf8");
  if (count(text, "event: message_start\n") !== 1 || count(text, "event: message_stop\n") !== 1)
    return "start or stop missing";
  let inText = "";
  for (const line of input.toString("utf8").split("\n")) {
    if (!line.startsWith("data: {")) continue;
    const c = JSON.parse(line.slice(6)).choices?.[0]?.delta?.content;
    if (typeof c === "string") inText += c;
  }
  let outText = "";
  for (const line of text.split("\n")) {
    if (!line.startsWith("data: ")) continue;
    const d = JSON.parse(line.slice(6)).delta;
    if (d && d.type === "text_delta") outText += d.text;
  }
  return inText === outText ? "" : "text differs";
}

const rows = [
  ["AnthropicEvents_ToolCalls_BlankLineReads", "chat-stream-2000.sse", false],
  ["AnthropicEvents_ToolCalls_16KiBReads", "chat-stream-2000.sse", true],
  ["AnthropicEvents_Text_BlankLineReads", "chat-stream-text-2000.sse", false],
  ["AnthropicEvents_Text_16KiBReads", "chat-stream-text-2000.sse", true],
];
const only = process.env.VURN_BENCH_ROWS ? new RegExp(process.env.VURN_BENCH_ROWS) : null;
for (const [name, file, sliced] of rows) {
  if (only && !only.test(name)) continue;
  const input = readFileSync(join(data, file));
  const reads = sliced ? slices(input, 16384) : blankLineReads(input);
  const first = await translate(reads);
  const fault = check(input, first);
  if (fault) {
    console.error(`could not measure: ${name}: ${fault}`);
    process.exit(2);
  }
  const events = count(first.toString("utf8"), "event: ");
  for (let warm = 0; warm < 30; ++warm) await translate(reads);
  const cpu = process.cpuUsage();
  const started = process.hrtime.bigint();
  for (let i = 0; i < 200; ++i) await translate(reads);
  const ms = Number(process.hrtime.bigint() - started) / 1e6 / 200;
  const used = process.cpuUsage(cpu);
  const cpuMs = (used.user + used.system) / 1e3 / 200;
  console.log(`${name} ${ms.toFixed(4)} ${cpuMs.toFixed(4)} ${events}`);
}
