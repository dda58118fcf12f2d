// The Models tab and its serving settings panel in Chromium.
import assert from "node:assert/strict";
import {
  bodyText,
  calls,
  emit,
  finish,
  fixture,
  openPage,
  screenshot,
  settle,
  snapshotWith,
  waitForCalls,
  waitForPending,
  test,
} from "../support/page_test.mjs";


const NOW = Date.UTC(2026, 0, 1, 12);
const model = (over) => ({
  pipeline_id: "p1",
  model_name: "phi-4-mini-Q4_K_M.gguf",
  display_name: "Phi 4 Mini",
  alias: "phi-4-mini",
  installed: true,
  serving: true,
  port: 8101,
  progress: null,
  inference: null,
  ...over,
});
const withModels = (models, over = {}) => snapshotWith("registered", { models, ...over });
const section = (page, name) => page.locator("section.model").filter({ has: page.getByRole("heading", { name, level: 2 }) });

test("a download shows only Cancel download, kept disabled 600 ms after the cancel returns", async () => {
  const o = await openPage("/app.html", {
    clock: NOW,
    replies: { status: { value: withModels([model({ installed: false, serving: false, progress: { stage: "d", pct: 7 } })]) }, cancel_download: { pending: true } },
  });
  const { page } = o;
  const s = section(page, "Phi 4 Mini");
  await s.waitFor();
  assert.equal(await s.getByRole("button", { name: "Remove download" }).count(), 0);
  assert.equal(await s.getByRole("progressbar", { name: "Downloading Phi 4 Mini" }).getAttribute("value"), "7");
  await page.clock.pauseAt(NOW + 60_000);
  const cancel = s.getByRole("button", { name: "Cancel download Phi 4 Mini" });
  await cancel.click();
  await waitForPending(page, "cancel_download");
  assert.equal(await cancel.isDisabled(), true);
  await settle(page, "cancel_download", { value: null });
  await page.clock.runFor(500);
  assert.equal(await cancel.isDisabled(), true);
  await page.clock.runFor(150);
  await page.waitForFunction(() => !document.querySelector("section.model button.action").disabled);
  await finish(o);
});

// A cancelled download's model leaves the list: its place is kept by a "Download cancelled" line of
// its height, so the next model's "Stop serving" doesn't come under the pointer that pressed
// Cancel and a second click there stops nothing. The place goes once the pointer leaves it; with
// the pointer elsewhere, after a few seconds. The same in the catalogue view.
test("a cancelled download keeps its place until the pointer leaves it, or for a few seconds", async () => {
  const downloading = model({ installed: false, serving: false, progress: { stage: "d", pct: 7 } });
  const other = model({ pipeline_id: "p2", display_name: "Two", alias: "two", state: "loaded" });
  const o = await openPage("/app.html", { clock: NOW, replies: { status: { value: withModels([downloading, other]) } } });
  const { page } = o;
  const stop = section(page, "Two").getByRole("button", { name: "Stop serving Two" });
  await stop.waitFor();
  const cancel = section(page, "Phi 4 Mini").getByRole("button", { name: "Cancel download Phi 4 Mini" });
  const stopBefore = await stop.boundingBox();
  const at = await cancel.boundingBox();
  const pointer = { x: at.x + at.width / 2, y: at.y + at.height / 2 };
  await page.clock.pauseAt(NOW + 60_000);
  await page.mouse.click(pointer.x, pointer.y);
  await waitForCalls(page, "cancel_download");
  await emit(page, "status", withModels([other]));
  const kept = page.locator(".cancelled-place");
  await kept.getByText("Download cancelled").waitFor();
  assert.equal(await kept.getByRole("heading", { name: "Phi 4 Mini" }).count(), 1);
  await screenshot(page, "preferences-models-download-cancelled");
  assert.deepEqual(await stop.boundingBox(), stopBefore, "Stop serving moved");
  // A second click where the first was: nothing is stopped, for as long as the pointer stays.
  await page.mouse.click(pointer.x, pointer.y);
  await page.clock.runFor(10_000);
  await page.mouse.click(pointer.x, pointer.y);
  assert.equal((await calls(page, "set_serving")).length, 0);
  assert.equal(await kept.count(), 1, "the place went with the pointer still on it");
  // The pointer leaves: the place goes and the rows below move up.
  await page.mouse.move(5, 5);
  await kept.waitFor({ state: "detached" });
  assert.ok((await stop.boundingBox()).y < stopBefore.y);
  await finish(o);

  // Cancelled from the keyboard, the pointer elsewhere: the place goes after a few seconds. In the
  // catalogue view the download's note keeps its place the same way.
  for (const view of ["list", "catalogue"]) {
    const k = await openPage("/app.html", { clock: NOW, replies: { status: { value: withModels([downloading, other]) } } });
    const p = k.page;
    if (view === "catalogue") await p.getByRole("button", { name: "Add model" }).click();
    const button =
      view === "list"
        ? section(p, "Phi 4 Mini").getByRole("button", { name: "Cancel download Phi 4 Mini" })
        : p.locator(".note").filter({ hasText: "Downloading Phi 4 Mini" }).getByRole("button", { name: "Cancel" });
    await p.mouse.move(5, 5);
    // From here the page's time goes only as the test moves it.
    await p.clock.pauseAt(NOW + 60_000);
    await button.focus();
    const height = (await button.evaluate((b) => b.closest("section.model, .note").getBoundingClientRect().height));
    await p.keyboard.press("Enter");
    await waitForCalls(p, "cancel_download");
    await emit(p, "status", withModels([other]));
    const place = p.locator(".cancelled-place");
    await place.getByText("Download cancelled").waitFor();
    assert.equal(Math.round((await place.boundingBox()).height), Math.round(height), view);
    await p.clock.runFor(3000);
    assert.equal(await place.count(), 1, view);
    await p.clock.runFor(1500);
    await place.waitFor({ state: "detached" });
    await finish(k);
  }
});

// A cancel that fails leaves the model's row as it was, and keeps no place.
test("a cancel that fails keeps the row and no cancelled place", async () => {
  const downloading = model({ installed: false, serving: false, progress: { stage: "d", pct: 7 } });
  const o = await openPage("/app.html", {
    clock: NOW,
    replies: { status: { value: withModels([downloading]) }, cancel_download: { error: "the download already ended" } },
  });
  const { page } = o;
  await section(page, "Phi 4 Mini").getByRole("button", { name: "Cancel download Phi 4 Mini" }).click();
  await page.clock.runFor(700);
  await page.locator(".notice").filter({ hasText: "Couldn't cancel the download: the download already ended" }).waitFor();
  await emit(page, "status", withModels([]));
  await page.getByRole("heading", { name: "No models downloaded" }).waitFor();
  assert.equal(await page.locator(".cancelled-place").count(), 0);
  await finish(o);
});

test("serving buttons: Starting… is disabled, stopping says so, starting says nothing, failures name the way", async () => {
  const o = await openPage("/app.html", {
    replies: {
      status: { value: withModels([model({ state: "starting" }), model({ pipeline_id: "p2", display_name: "Two", serving: false, state: "failed", load_error: "out of memory" })]) },
      set_serving: [{ value: null }, { value: null }, { error: "Vurn didn't confirm the change. Its log says why." }],
    },
  });
  const { page } = o;
  const one = section(page, "Phi 4 Mini");
  await one.getByRole("button", { name: "Starting… Phi 4 Mini" }).waitFor();
  assert.equal(await one.getByRole("button", { name: "Starting… Phi 4 Mini" }).isDisabled(), true);
  const two = section(page, "Two");
  // Stopped, its last load error is history: no red line under "Not serving".
  assert.equal(await two.locator(".model-error").count(), 0);
  await two.getByRole("button", { name: "Start serving Two" }).click();
  await waitForCalls(page, "set_serving");
  assert.deepEqual((await calls(page, "set_serving"))[0].args, { pipelineId: "p2", serve: true });
  await page.waitForTimeout(100);
  assert.equal(await page.locator(".notice").isVisible(), false, "starting shows no notice");
  await emit(page, "status", withModels([model({ state: "loaded" })]));
  await one.getByRole("button", { name: "Stop serving Phi 4 Mini" }).click();
  await page.locator(".notice").filter({ hasText: "Serving stopped." }).waitFor();
  await one.getByRole("button", { name: "Stop serving Phi 4 Mini" }).click();
  await page.locator(".notice").filter({ hasText: "Couldn't stop serving: Vurn didn't confirm the change. Its log says why." }).waitFor();
  await finish(o);
});

test("removing a model an app uses leads to the apps; otherwise it asks and reports a failure", async () => {
  const tools = [{ id: "codex", name: "Codex", installed: true, state: "connected", model: "phi-4-mini", summary: "", picks_model: true, pending: [], waiting_connect: false, waiting_disconnect: false, note: null, invitations_off: false }];
  const o = await openPage("/app.html", {
    replies: { status: { value: withModels([model({})]) }, tools: { value: tools }, remove_model: { error: "the file is in use" } },
  });
  const { page } = o;
  await waitForCalls(page, "tools");
  const s = section(page, "Phi 4 Mini");
  await s.getByText("Model details").click();
  await s.getByRole("button", { name: "Remove download" }).click();
  const dialog = page.getByRole("dialog", { name: "Remove this model?" });
  assert.equal(await dialog.locator("p").textContent(), "Codex uses Phi 4 Mini. Choose another model for it, or disconnect it, first.");
  await dialog.getByRole("button", { name: "Manage connected apps" }).click();
  await page.getByRole("heading", { name: "Connected apps", level: 1 }).waitFor();
  assert.equal((await calls(page, "remove_model")).length, 0);
  await finish(o);

  const o2 = await openPage("/app.html", {
    replies: { status: { value: withModels([model({})]) }, remove_model: { error: "the file is in use" } },
  });
  const s2 = section(o2.page, "Phi 4 Mini");
  await s2.getByText("Model details").click();
  await s2.getByRole("button", { name: "Remove download" }).click();
  await o2.page.getByRole("dialog").getByRole("button", { name: "Remove download" }).click();
  await o2.page.locator(".notice").filter({ hasText: "Couldn't remove it: the file is in use" }).waitFor();
  assert.deepEqual((await calls(o2.page, "remove_model")).map((c) => c.args), [{ pipelineId: "p1" }]);
  await finish(o2);
});

test("a failed download offers Retry download; a failed retry explains itself", async () => {
  const o = await openPage("/app.html", {
    replies: {
      status: { value: withModels([model({ installed: false, serving: false, download_error: "the disk is full" })]) },
      request_deploy: { error: "Brennix refused the request: the model was deleted" },
    },
  });
  const { page } = o;
  const s = section(page, "Phi 4 Mini");
  assert.equal(await s.getByRole("status").textContent(), "the disk is full");
  await s.getByRole("button", { name: "Retry download Phi 4 Mini" }).click();
  await s.getByText("Brennix refused the request: the model was deleted. Retry to send it again.").waitFor();
  assert.deepEqual((await calls(page, "request_deploy")).map((c) => c.args), [{ modelId: "p1" }]);
  await finish(o);
});

// A deploy brings a new file for a model that served: while it downloads, its row says nothing
// serves under its name until the file is in; once the download failed, the row says "Download
// failed", that the model isn't served, and how to serve it again.
test("a model being replaced says it isn't served until its new file is in, and how to serve it after a failed download", async () => {
  const replacing = { installed: false, serving: false, replacing: true, model_name: "phi-4-mini-Q8_0.gguf" };
  const o = await openPage("/app.html", {
    replies: { status: { value: withModels([model({ ...replacing, progress: { stage: "downloading", pct: 42 } })]) } },
  });
  const { page } = o;
  const s = section(page, "Phi 4 Mini");
  await s.getByText("Downloading 42%", { exact: true }).waitFor();
  await s.getByText("Being replaced: not served until its new file is in.", { exact: true }).waitFor();
  assert.equal(await s.locator(".model-id").count(), 0, "no Model ID line to give an app while nothing serves it");
  const sentence = "The download failed. Deploy it again from Brennix's Dashboard to retry the download.";
  await emit(page, "status", withModels([model({ ...replacing, download_error: "http: 500", download_problem: sentence })]));
  await s.getByText("Download failed", { exact: true }).waitFor();
  await s.getByText("Not served: its new file didn't download.", { exact: true }).waitFor();
  await s.locator(".model-error").getByText(sentence, { exact: true }).waitFor();
  assert.equal(await s.getByText("Being replaced", { exact: false }).count(), 0);
  // A download that filled the disk says so, and the same next step.
  const full = "The disk is full. Free some space, then deploy the model again.";
  await emit(page, "status", withModels([model({ ...replacing, download_error: "io: No space left on device", download_problem: full })]));
  await s.locator(".model-error").getByText(full, { exact: true }).waitFor();
  await screenshot(page, "models-replacement-failed");
  await finish(o);
});

test("the Model ID line shows while serving; the details keep it; copying falls back to a notice", async () => {
  const o = await openPage("/app.html", {
    permissions: ["clipboard-read", "clipboard-write"],
    replies: { status: { value: withModels([model({ size_bytes: 2_500_000_000, context: 32768, state: "loaded", layers_on_gpu: 20, layers: 32 }), model({ pipeline_id: "p2", display_name: "Idle", alias: "idle-1", serving: false })]) } },
  });
  const { page } = o;
  const one = section(page, "Phi 4 Mini");
  await one.locator(".model-id").waitFor();
  assert.equal(await section(page, "Idle").locator(".model-id").count(), 0);
  await section(page, "Idle").getByText("Model details").click();
  assert.match(await section(page, "Idle").locator("dl").innerText(), /Model ID\s+idle-1/);
  await one.getByText("Model details").click();
  const details = await one.locator("dl").innerText();
  assert.match(details, /File\s+phi-4-mini-Q4_K_M\.gguf/);
  assert.match(details, /Size\s+2\.5 GB/);
  assert.match(details, /Context\s+32K tokens/);
  assert.match(details, /GPU\s+20 of 32 layers on the GPU/);
  await one.locator(".model-id").getByRole("button", { name: "Copy the Model ID of Phi 4 Mini" }).click();
  await page.locator(".notice").filter({ hasText: "Model ID copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "phi-4-mini");
  await finish(o);

  const refused = await openPage("/app.html", { replies: { status: { value: withModels([model({})]) } } });
  await refused.page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
  });
  await section(refused.page, "Phi 4 Mini").locator(".model-id").getByRole("button").click();
  await refused.page.locator(".notice").filter({ hasText: "Model ID: phi-4-mini" }).waitFor();
  await finish(refused);
});

test("texts from the agent are shown as text", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const o = await openPage("/app.html", {
    replies: { status: { value: withModels([model({ display_name: evil, serving: true, state: "failed", load_error: evil })]) } },
  });
  const { page } = o;
  await page.getByRole("heading", { name: evil, level: 2 }).waitFor();
  assert.equal(await page.locator("img[src=x]").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await finish(o);
});

test("the catalogue of an empty Library says so, with or without models on the device", async () => {
  for (const onDevice of [[], [model({})]]) {
    const o = await openPage("/app.html", { replies: { status: { value: withModels(onDevice) }, catalog: { value: [] } } });
    const { page } = o;
    await page.getByRole("button", { name: "Add model" }).click();
    await page.getByText("Your Tessaryn Library has no models yet").waitFor();
    await page.getByText("Add one in Brennix, then download it in Vurn.").waitFor();
    assert.equal(await page.getByText("Every model in your Tessaryn Library is already on this device.").count(), 0);
    await finish(o);
  }
});

test("a failed load reads as a sentence, its exact text behind a selectable Details", async () => {
  const exact = "artifact store: http: error sending request for url (http://127.0.0.1:9/index/manifest.v1.json): Connection refused (os error 111)";
  const said = "Can't reach the model store; Vurn tries again in a minute.";
  const failed = (extra) => model({ serving: true, state: "failed", load_error: exact, load_problem: said, ...extra });
  const o = await openPage("/app.html", { replies: { status: { value: withModels([failed({})]) } } });
  const { page } = o;
  const line = section(page, "Phi 4 Mini").locator(".model-error");
  await line.getByText(said, { exact: true }).waitFor();
  assert.equal(await line.getByText(exact).isVisible(), false, "the exact text waits behind Details");
  await line.getByText("Details", { exact: true }).click();
  await line.getByText(exact).waitFor();
  const select = (el) => getComputedStyle(el).userSelect || getComputedStyle(el).webkitUserSelect;
  assert.equal(await line.locator(".problem-detail").evaluate(select), "text");
  assert.equal(await line.locator("p.error").evaluate(select), "text");
  // The next refresh words the same failure a little differently: the row does not move.
  const before = await line.boundingBox();
  await emit(page, "status", withModels([failed({ load_error: exact.replace("artifact store: ", "") })]));
  await page.waitForTimeout(200);
  assert.equal(await line.getByText(said, { exact: true }).count(), 1);
  assert.deepEqual(await line.boundingBox(), before);
  await screenshot(page, "models-load-failed-details");
  await finish(o);
});

const entry = (id, name, fits = true) => ({ model_id: id, display_name: name, size_bytes: 3_000_000_000, filename_on_server: `${id}.Q8_0.gguf`, fits });

test("the catalogue: all on the device, none fitting, too large shown on request", async () => {
  const o = await openPage("/app.html", {
    replies: {
      status: { value: withModels([model({})]) },
      catalog: [{ value: [entry("p1", "Phi 4 Mini")] }, { value: [entry("a", "A", false), entry("b", "B", false), entry("c", "C", false)] }],
    },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Add model" }).click();
  await page.getByRole("heading", { name: "Available to download", level: 1 }).waitFor();
  await page.getByText("Every model in your Tessaryn Library is already on this device.").waitFor();
  await page.getByRole("button", { name: "Back to models" }).click();
  await page.getByRole("button", { name: "Add model" }).click();
  await page.getByText("None of the available models fits this device's memory.").waitFor();
  assert.equal(await page.locator(".catalogue-row").count(), 0);
  await page.getByRole("button", { name: "Show 3 too large for this device" }).click();
  assert.equal(await page.locator(".catalogue-row").count(), 3);
  assert.match(await page.locator(".catalogue-row").first().innerText(), /3\.0 GB · Q8_0 · May not fit this device's memory/);
  await page.getByRole("button", { name: "Hide models too large for this device" }).waitFor();
  await finish(o);
});

test("the catalogue keeps the previous list while reading again, and needs a connection to download", async () => {
  const o = await openPage("/app.html", {
    replies: { status: { value: withModels([], { transport_connected: false }) }, catalog: [{ value: [entry("x", "Xeno")] }, { pending: true }] },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Choose a model" }).click();
  await page.getByText("Downloads are available once this device is connected.").waitFor();
  const button = page.getByRole("button", { name: "Connecting… Xeno" });
  assert.equal(await button.isDisabled(), true);
  await page.getByRole("button", { name: "Back to models" }).click();
  await page.getByRole("button", { name: "Add model" }).click();
  await waitForPending(page, "catalog");
  await page.getByRole("heading", { name: "Xeno" }).waitFor();
  await settle(page, "catalog", { error: "Brennix couldn't take the request (timeout)" });
  await page.getByRole("alert").filter({ hasText: "Couldn't read your Tessaryn Library: Brennix couldn't take the request (timeout)" }).waitFor();
  // Two reads in flight (the view opened again before an answer): the later one's answer stays,
  // whatever order the answers come in.
  await page.getByRole("button", { name: "Back to models" }).click();
  await page.getByRole("button", { name: "Add model" }).click();
  await page.getByRole("button", { name: "Back to models" }).click();
  await page.getByRole("button", { name: "Add model" }).click();
  await waitForPending(page, "catalog", 2);
  await settle(page, "catalog", { value: [entry("y", "Yarrow")] }, 1);
  await page.getByRole("heading", { name: "Yarrow" }).waitFor();
  await settle(page, "catalog", { error: "an older failure" }, 0);
  await page.waitForTimeout(50);
  assert.equal(await page.getByRole("heading", { name: "Yarrow" }).count(), 1);
  assert.equal(await page.getByText("an older failure").count(), 0);
  await finish(o);
});

test("a requested model reads Requested… for 60 s, then Retry with the delay explained", async () => {
  const o = await openPage("/app.html", {
    clock: NOW,
    replies: { status: { value: withModels([]) }, catalog: { value: [entry("x", "Xeno")] } },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Choose a model" }).click();
  await page.getByRole("button", { name: "Download Xeno" }).click();
  const requested = page.getByRole("button", { name: "Requested… Xeno" });
  await requested.waitFor();
  assert.equal(await requested.isDisabled(), true);
  await page.clock.fastForward(66_000);
  await page.getByRole("button", { name: "Retry Xeno" }).waitFor();
  await page.getByText("Requested 1 min ago. Brennix hasn't started the download yet. Retry, or check the model in Brennix.").waitFor();
  // The request is kept across windows: a second window of the page sees it.
  assert.match(await page.evaluate(() => localStorage.getItem("tessaryn.deployRequests")), /"x":/);
  await finish(o);
});

// --- the serving settings panel ------------------------------------------------------------------

const GiB = 2 ** 30;
function choices(tokens, over = {}) {
  return {
    trained: null,
    steps: tokens.map((t) => ({ tokens: t, bytes: t * 100_000, compact_bytes: t * 50_000 })),
    weights: 2 * GiB,
    current: null,
    ram: 32 * GiB,
    budget: 12 * GiB,
    gpus: ["RTX 4070"],
    slots: 2,
    others: [],
    auto: 8192,
    ...over,
  };
}
const setSlider = (slider, value) =>
  slider.evaluate((e, v) => {
    e.value = v;
    e.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
const doubling = (n) => Array.from({ length: n }, (_, i) => 4096 * 2 ** i);

async function openPanel(over, reply, extraModels = []) {
  const m = model({ settings: { context: null, fit_more_context: false, keep_loaded: false }, context_source: "auto", ...over });
  const o = await openPage("/app.html", {
    replies: {
      status: { value: withModels([m, ...extraModels]) },
      model_context_choices: Array.isArray(reply) ? reply : { value: reply },
      set_model_settings: { pending: true },
    },
  });
  const s = section(o.page, "Phi 4 Mini");
  await s.getByText("Serving settings").click();
  return { ...o, s, m };
}

test("the panel loads before it is opened; null or failed choices can't be changed here", async () => {
  for (const reply of [{ value: null }, { error: "no model p1 on this device" }, { value: choices([]) }]) {
    const o = await openPanel({}, [reply]);
    await o.s.getByText("This model's file doesn't give its context length, so its settings can't be changed here.").waitFor();
    assert.deepEqual((await calls(o.page, "model_context_choices")).map((c) => c.args), [{ pipelineId: "p1" }]);
    await finish(o);
  }
});

test("marks: one per step up to six, else the first, middle and last", async () => {
  for (const [n, marks] of [
    [5, ["4K", "8K", "16K", "32K", "64K"]],
    [12, ["4K", "128K", "8192K"]],
  ]) {
    const o = await openPanel({}, choices(doubling(n)));
    await o.s.locator(".marks").waitFor();
    assert.deepEqual(await o.s.locator(".mark-tick").allTextContents(), marks);
    const at = await o.s.locator(".mark-tick").evaluateAll((els) => els.map((e) => e.style.getPropertyValue("--at")));
    assert.equal(at[at.length - 1], "100%");
    if (n === 12) assert.equal(at[1], `${(5 / 11) * 100}%`);
    await finish(o);
  }
});

test("the slider sits on the nearest step, the lower of two equally near; its fill follows", async () => {
  for (const [saved, position, fill] of [
    [20000, "0", "0%"],
    [22000, "1", "100%"],
    [20480, "0", "0%"],
  ]) {
    const o = await openPanel({ settings: { context: saved, fit_more_context: false, keep_loaded: false } }, choices([16384, 24576]));
    const slider = o.s.getByRole("slider");
    await slider.waitFor();
    assert.equal(await slider.inputValue(), position, String(saved));
    assert.equal(await slider.evaluate((e) => e.style.getPropertyValue("--fill")), fill);
    assert.equal(await o.s.locator("output").textContent(), `${Math.round(saved / 1024)}K tokens`);
    await finish(o);
  }
});

test("length labels: From Brennix, Auto with and without a length; Use Auto only for an edited length", async () => {
  const o = await openPanel({ context_source: "control", context: 32768 }, choices(doubling(5)));
  await o.s.locator("output").filter({ hasText: "32K tokens · From Brennix" }).waitFor();
  assert.equal(await o.s.getByText("Set in Brennix. Moving the slider sets it on this device instead.").count(), 1);
  assert.equal(await o.s.getByRole("button", { name: "Use Auto" }).count(), 0);
  await finish(o);

  const auto = await openPanel({ context: undefined }, choices(doubling(5)));
  await auto.s.locator("output").filter({ hasText: "Auto · 8K tokens" }).waitFor();
  await auto.s.getByText("Vurn picks the length that fits this device's memory.").waitFor();
  await setSlider(auto.s.getByRole("slider"), "3");
  await auto.s.locator("output").filter({ hasText: "32K tokens" }).waitFor();
  await auto.s.getByText("Unsaved changes").waitFor();
  await auto.s.getByRole("button", { name: "Use Auto" }).click();
  await auto.s.locator("output").filter({ hasText: "Auto · 8K tokens" }).waitFor();
  await finish(auto);

  const bare = await openPanel({ context: undefined }, choices(doubling(5), { auto: null }));
  await bare.s.locator("output").filter({ hasText: /^Auto$/ }).waitFor();
  await finish(bare);
});

test("a model with a 256-token context: its length and its memory as they are, never 0K or 0 MB", async () => {
  const tiny = { trained: 256, steps: [{ tokens: 256, bytes: 28_672, compact_bytes: 14_336 }], auto: 256 };
  const o = await openPanel({ context: 256, context_source: "auto" }, choices([256], tiny));
  await o.s.locator("output").filter({ hasText: "Auto · 256 tokens" }).waitFor();
  await o.s.getByText("Context 28 KB").waitFor();
  const text = await o.s.innerText();
  assert.doesNotMatch(text, /\b0K\b|\b0 MB\b/);
  await finish(o);
  // The model's row says the same figure.
  const row = await openPage("/app.html", { replies: { status: { value: withModels([model({ context: 256 })]) } } });
  const s = section(row.page, "Phi 4 Mini");
  await s.getByText("Model details").click();
  await s.getByText("256 tokens").waitFor();
  await finish(row);
});

test("context memory: exact steps, the current step unscaled, lengths in between scaled; fit more context at once", async () => {
  const c = choices([8192, 16384], { current: { tokens: 10000, bytes: 3 * GiB, compact_bytes: GiB } });
  for (const [context, legend, compactLegend] of [
    [8192, "Context 781 MB", "Context 391 MB"],
    [10000, "Context 3.0 GB", "Context 1.0 GB"],
    [12288, "Context 1.1 GB", "Context 586 MB"],
  ]) {
    const o = await openPanel({ context, settings: { context, fit_more_context: false, keep_loaded: false } }, c);
    await o.s.getByText(legend).waitFor();
    await o.s.getByText("Advanced memory settings").click();
    await o.s.getByLabel("Fit more context").check();
    await o.s.getByText(compactLegend).waitFor();
    await o.s.getByText("Unsaved changes").waitFor();
    await finish(o);
  }
});

test("memory lines: over memory alone, over the GPU budget, together, taking turns", async () => {
  const over = await openPanel({ context: 8192 }, choices([8192], { weights: 40 * GiB }));
  await over.s.getByText("More than this device's 32 GB of memory: it will fail to load or run very slowly.").waitFor();
  assert.equal(await over.s.locator(".estimate-line").count(), 1);
  await finish(over);

  const budget = await openPanel({ context: 8192 }, choices([8192], { weights: 12 * GiB }));
  await budget.s
    .getByText("More than the 12.0 GB the GPU can hold for models (RTX 4070): part of it will run on the CPU, much slower.")
    .waitFor();
  await finish(budget);

  const other = model({ pipeline_id: "p2", display_name: "Coder", alias: "coder", settings: { context: 4096, fit_more_context: false, keep_loaded: false }, context: 4096 });
  const together = await openPanel({ context: 8192 }, choices([8192], { others: [{ pipeline_id: "p2", bytes: GiB }] }), [other]);
  await together.s.getByText("Of the 12.0 GB the GPU can hold for models (RTX 4070), with Coder loaded too.").waitFor();
  assert.equal(await together.s.locator(".segment.other").count(), 1);
  await finish(together);

  const turns = await openPanel(
    { context: 8192, settings: { context: null, fit_more_context: false, keep_loaded: true } },
    choices([8192], { slots: 1, gpus: null, others: [{ pipeline_id: "p2", bytes: GiB }] }),
    [other],
  );
  await turns.s.getByText("It won't stay loaded next to Coder: they take turns, and a request to the one not loaded waits while it loads.").waitFor();
  await turns.s.getByText("With the other models serving, it still takes turns with them.").waitFor();
  await turns.s.getByText("Of the 12.0 GB Vurn lets models use, two thirds of this device's 32 GB.").waitFor();
  assert.equal(await turns.s.locator(".segment.other").count(), 0, "the bar shows only this model");
  await finish(turns);
});

test("apply: Applying…, the result, then both buttons disabled once the status carries the settings", async () => {
  const o = await openPanel({ context: 8192 }, choices(doubling(3)));
  const { page, s } = o;
  await setSlider(s.getByRole("slider"), "2");
  await s.getByRole("button", { name: "Apply" }).click();
  const applyStatus = s.locator(".apply-status");
  await applyStatus.filter({ hasText: "Applying…" }).waitFor();
  assert.deepEqual((await calls(page, "set_model_settings"))[0].args, {
    pipelineId: "p1",
    settings: { context: 16384, fit_more_context: false, keep_loaded: false },
  });
  await settle(page, "set_model_settings", { value: null });
  await applyStatus.filter({ hasText: "Applied. Vurn reloads the model with these settings on its next request." }).waitFor();
  await emit(page, "status", withModels([model({ context: 16384, context_source: "device", settings: { context: 16384, fit_more_context: false, keep_loaded: false } })]));
  await page.waitForFunction(() => [...document.querySelectorAll(".action-buttons button")].every((b) => b.disabled));
  await setSlider(s.getByRole("slider"), "0");
  await s.getByText("Unsaved changes").waitFor();
  assert.match(await applyStatus.textContent(), /^Applied\./, "the last result stays until the next apply");
  await s.getByRole("button", { name: "Apply" }).click();
  await settle(page, "set_model_settings", { error: "Not saved: Vurn didn't confirm the new settings. Its log says why." });
  const failed = applyStatus.filter({ hasText: "Not applied: Not saved: Vurn didn't confirm the new settings. Its log says why." });
  await failed.waitFor();
  assert.match(await failed.getAttribute("class"), /error/);
  await screenshot(page, "preferences-serving-settings-light");
  await finish(o);
});

test("the choices are read again when another serving model's context changes, not for this one's progress", async () => {
  const other = model({ pipeline_id: "p2", display_name: "Coder", alias: "coder", settings: { context: 4096, fit_more_context: false, keep_loaded: false }, context: 4096 });
  const o = await openPanel({ context: 8192 }, choices(doubling(3)), [other]);
  const { page } = o;
  await o.s.getByRole("slider").waitFor();
  const base = withModels([model({ context: 8192, settings: { context: null, fit_more_context: false, keep_loaded: false } }), other]);
  await emit(page, "status", { ...base, models: [{ ...base.models[0], state: "loading" }, other] });
  await page.waitForTimeout(100);
  const forThis = async () => (await calls(page, "model_context_choices")).filter((c) => c.args.pipelineId === "p1").length;
  assert.equal(await forThis(), 1);
  await emit(page, "status", { ...base, models: [base.models[0], { ...other, context: 8192 }] });
  await page.waitForFunction(
    () => window.__fake.calls.filter((c) => c.cmd === "model_context_choices" && c.args.pipelineId === "p1").length === 2,
  );
  // A refresh that fails, or answers null, keeps the choices already shown.
  for (const [i, reply] of [[3, { error: "the file is busy" }], [4, { value: null }]]) {
    await page.evaluate((r) => window.__fake.setReply("model_context_choices", r), reply);
    await emit(page, "status", { ...base, models: [base.models[0], { ...other, context: 4096 * i }] });
    await page.waitForFunction(
      (k) => window.__fake.calls.filter((c) => c.cmd === "model_context_choices" && c.args.pipelineId === "p1").length === k,
      i,
    );
    await page.waitForTimeout(50);
    assert.equal(await o.s.getByRole("slider").count(), 1, JSON.stringify(reply));
    assert.equal(await o.s.getByText("This model's file doesn't give its context length").count(), 0);
  }
  await finish(o);
});
