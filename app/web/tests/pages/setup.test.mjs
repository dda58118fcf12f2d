// The setup page in Chromium against the fake bridge.
import assert from "node:assert/strict";
import {
  bodyText,
  calls,
  emit,
  finish,
  fixture,
  focusedText,
  openPage,
  screenshot,
  settle,
  snapshotWith,
  waitForCalls,
  waitForPending,
  test,
} from "../support/page_test.mjs";


const NOW = Date.UTC(2026, 0, 1, 12);
const entry = (id, name, fits = true, size = 2_400_000_000, file = `${id}-Q4_K_M.gguf`) => ({
  model_id: id,
  display_name: name,
  size_bytes: size,
  filename_on_server: file,
  fits,
});
const CATALOG = [
  entry("p-big", "Qwen3 32B", false, 20_000_000_000),
  entry("p-small", "Phi 4 Mini", true, 2_500_000_000),
  entry("p-gemma", "Gemma-4 XS", false, 1_900_000_000, "gemma-4-xs-IQ4_XS.gguf"),
];
const model = (over) => ({
  pipeline_id: "p-small",
  model_name: "phi-4-mini-Q4_K_M.gguf",
  display_name: "Phi 4 Mini",
  alias: "phi-4-mini",
  installed: true,
  serving: false,
  port: null,
  progress: null,
  inference: null,
  ...over,
});
const heading = (page) => page.getByRole("heading", { level: 1 }).textContent();

test("the product's name stays on one line inside the rail, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const o = await openPage("/setup.html", { viewport: { width: 860, height: 600 }, colorScheme });
    const { page } = o;
    const brand = page.locator(".rail-brand");
    await brand.getByText("Tessaryn Vurn").waitFor();
    const fit = await brand.evaluate((el) => {
      const name = el.querySelector("span").getBoundingClientRect();
      const rail = el.closest(".rail").getBoundingClientRect();
      const line = parseFloat(getComputedStyle(el.querySelector("span")).lineHeight);
      return { oneLine: name.height < line * 1.5, inside: name.right <= rail.right - 1 && name.left >= rail.left };
    });
    assert.deepEqual(fit, { oneLine: true, inside: true }, colorScheme);
    await finish(o);
  }
});

test("before any snapshot: step 1, not registered, this computer; the page tells the agent it opened", async () => {
  const o = await openPage("/setup.html", { replies: { status: { pending: true } } });
  const { page } = o;
  await page.getByRole("heading", { name: "Connect this computer" }).waitFor();
  const text = await bodyText(page);
  assert.match(text, /Not registered yet/);
  assert.match(text, /This computer\nThis computer · Linux/);
  assert.match(text, /Step 1 of 3/);
  assert.equal(await page.title(), "Tessaryn Vurn Setup");
  assert.equal(await page.locator('[aria-current="step"]').innerText(), "1\nConnect");
  assert.equal((await calls(page, "setup_opened")).length, 1);
  await screenshot(page, "setup-1-sign-in-light");
  await finish(o);
});

test("a registered computer skips the sign-in, loads the catalog and focuses the new heading", async () => {
  const o = await openPage("/setup.html", { replies: { catalog: { value: CATALOG } } });
  const { page } = o;
  await page.getByRole("heading", { name: "Where would you like to run AI?" }).waitFor();
  assert.equal(await focusedText(page), "Where would you like to run AI?");
  assert.equal((await calls(page, "catalog")).length, 1);
  assert.equal((await calls(page, "setup_begin")).length, 0);
  const rail = await page.locator(".rail").innerText();
  assert.match(rail, /Connect\s*, done/);
  assert.match(rail, /Connected to Brennix/);
  await finish(o);
});

test("a removed computer stays on step 1 and offers to uninstall", async () => {
  const o = await openPage("/setup.html", {
    replies: { status: { value: fixture("removed") }, uninstall_device: { error: "systemd-run exited with 1" } },
  });
  const { page } = o;
  await page.getByRole("heading", { name: "This computer was removed from Brennix" }).waitFor();
  assert.match(await bodyText(page), /Removed from Brennix/);
  await page.getByRole("button", { name: "Uninstall Tessaryn Vurn…" }).click();
  const dialog = page.getByRole("dialog", { name: "Uninstall Tessaryn Vurn?" });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /restart any Claude Code or Codex session that's open\./);
  await dialog.getByRole("button", { name: "Uninstall Tessaryn Vurn" }).click();
  await page.getByRole("status").filter({ hasText: "Couldn't uninstall: systemd-run exited with 1" }).waitFor();
  assert.equal((await calls(page, "uninstall_device")).length, 1);
  await finish(o);
});

test("needs_setup keeps step 1 even with a device, and a later registered snapshot doesn't skip", async () => {
  const first = snapshotWith("registered", { phase: "needs_setup" });
  const o = await openPage("/setup.html", { replies: { status: { value: first } } });
  const { page } = o;
  await page.getByText("Connecting to Brennix").or(page.getByText("Not registered yet")).first().waitFor();
  await emit(page, "status", fixture("registered"));
  await page.getByText("Connected to Brennix").waitFor();
  assert.equal(await heading(page), "Connect this computer");
  await finish(o);
});

test("the sign-in opens the complete approval address, shows the code and moves on once approved", async () => {
  const o = await openPage("/setup.html", {
    replies: {
      status: { value: fixture("needs_setup") },
      setup_begin: {
        value: { user_code: "WXYZ-1234", verification_uri: "https://b.test/d", verification_uri_complete: "https://b.test/d?c=1" },
      },
      setup_wait: { pending: true },
      open_verification: [{ value: null }, { error: "Vurn didn't open the approval page: it's on evil.test, not on Brennix's address (b.test)." }],
      catalog: { value: CATALOG },
    },
  });
  const { page } = o;
  const button = page.getByRole("button", { name: "Sign in with Tessaryn" });
  await button.click();
  await page.getByText("Waiting for approval in your browser").waitFor();
  assert.match(await bodyText(page), /Check that Brennix shows the code WXYZ-1234, then approve this computer\./);
  assert.deepEqual((await calls(page, "open_verification")).map((c) => c.args), [{ url: "https://b.test/d?c=1" }]);
  await page.getByRole("button", { name: "Open the approval page" }).click();
  await page.getByRole("alert").filter({ hasText: "it's on evil.test" }).waitFor();
  assert.match(await bodyText(page), /Waiting for approval/);
  await screenshot(page, "setup-1-waiting-light");
  await settle(page, "setup_wait", { value: "device-id" });
  await page.getByRole("heading", { name: "Where would you like to run AI?" }).waitFor();
  await waitForCalls(page, "catalog");
  assert.equal((await calls(page, "setup_begin")).length, 1);
  await finish(o);
});

test("a code without a complete address opens the plain one; two quick clicks sign in once", async () => {
  const o = await openPage("/setup.html", {
    replies: {
      status: { value: fixture("needs_setup") },
      setup_begin: { pending: true },
      setup_wait: { pending: true },
    },
  });
  const { page } = o;
  const button = page.getByRole("button", { name: "Sign in with Tessaryn" });
  await button.click();
  await page.evaluate(() => document.querySelector(".setup-primary").click());
  await page.getByRole("button", { name: "Opening your browser…" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Opening your browser…" }).isDisabled(), true);
  await settle(page, "setup_begin", { value: { user_code: "A", verification_uri: "https://b.test/d", verification_uri_complete: null } });
  await waitForCalls(page, "open_verification");
  assert.deepEqual((await calls(page, "open_verification"))[0].args, { url: "https://b.test/d" });
  assert.equal((await calls(page, "setup_begin")).length, 1);
  await finish(o);
});

test("sign-in failures are titled by their kind; only other texts show themselves", async () => {
  for (const [error, title, shown] of [
    ["device code expired", "Approval expired", false],
    ["authorization timed out", "Approval expired", false],
    ["authorization Denied", "This computer wasn't approved", true === false],
    ["The request was REJECTED", "This computer wasn't approved", false],
    ["<img src=x onerror=\"window.__pwned=1\">", "Sign-in didn't finish", true],
  ]) {
    const o = await openPage("/setup.html", {
      replies: {
        status: { value: fixture("needs_setup") },
        setup_begin: { value: { user_code: "A", verification_uri: "https://b.test/d", verification_uri_complete: null } },
        setup_wait: { error },
      },
    });
    const { page } = o;
    await page.getByRole("button", { name: "Sign in with Tessaryn" }).click();
    const alert = page.getByRole("alert");
    await alert.getByRole("heading", { name: title }).waitFor();
    const text = await alert.innerText();
    assert.equal(text.includes(error), shown, error);
    assert.match(text, /Sign in again to connect this computer\./);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, "a text from outside runs nothing");
    assert.equal(await page.locator("img[src=x]").count(), 0);
    assert.equal(await page.getByRole("button", { name: "Sign in with Tessaryn" }).isEnabled(), true);
    await finish(o);
  }
});

test("a sign-in failure reads as the agent's sentence, its exact text behind Details", async () => {
  const exact =
    "http: error sending request for url (http://127.0.0.1:9/auth/device/code): tcp connect error: Connection refused (os error 111)";
  const said = "Can't reach Brennix. Check this computer's connection.";
  for (const [step, replies] of [
    ["code", { setup_begin: { error: JSON.stringify({ said, detail: exact }) } }],
    [
      "wait",
      {
        setup_begin: { value: { user_code: "A", verification_uri: "https://b.test/d", verification_uri_complete: null } },
        setup_wait: { error: JSON.stringify({ said, detail: exact }) },
      },
    ],
  ]) {
    const o = await openPage("/setup.html", { replies: { status: { value: fixture("needs_setup") }, ...replies } });
    const { page } = o;
    await page.getByRole("button", { name: "Sign in with Tessaryn" }).click();
    const alert = page.getByRole("alert");
    await alert.getByRole("heading", { name: "Sign-in didn't finish" }).waitFor();
    const text = await alert.innerText();
    assert.match(text, /Can't reach Brennix\. Check this computer's connection\./, step);
    for (const internal of ["os error", "tcp connect", "127.0.0.1", "{"]) assert.equal(text.includes(internal), false, step + ": " + text);
    await alert.getByText("Details").click();
    assert.equal(await alert.locator(".problem-detail").innerText(), exact, step);
    await finish(o);
  }
});

test("device names: node- and the id, a host name's first label, a dotted host name whole", async () => {
  for (const [snap, name] of [
    [snapshotWith("needs_setup", { device: { device_id: "a1b2c3", name: "" } }), "node-A1B2"],
    [snapshotWith("needs_setup", { device: { device_id: "a1b2c3", name: null } }), "node-A1B2"],
    [snapshotWith("needs_setup", { hostname: "desk.lab.example" }), "desk"],
    [snapshotWith("needs_setup", { hostname: ".desk" }), ".desk"],
  ]) {
    const o = await openPage("/setup.html", { replies: { status: { value: snap } } });
    await o.page.locator(".device-name").filter({ hasText: name }).waitFor();
    await finish(o);
  }
});

test("at 700 px the rail becomes a strip on top without the brand", async () => {
  const o = await openPage("/setup.html", {
    viewport: { width: 700, height: 640 },
    replies: { status: { value: fixture("needs_setup") } },
  });
  const { page } = o;
  await page.getByRole("heading", { name: "Connect this computer" }).waitFor();
  assert.equal(await page.locator(".rail-brand").isVisible(), false);
  const rail = await page.locator(".rail").boundingBox();
  const content = await page.locator(".content").boundingBox();
  assert.ok(content.y >= rail.y + rail.height - 1, "the content stands under the strip");
  const items = await page.locator(".step-item").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().y));
  assert.ok(items.every((y) => Math.abs(y - items[0]) < 1), "the steps lie in one row");
  await screenshot(page, "setup-1-narrow-light");
  await finish(o);
});

test("decide later tells the agent and shows the later summary", async () => {
  const o = await openPage("/setup.html");
  const { page } = o;
  await page.getByRole("button", { name: "Decide later" }).click();
  await page.getByRole("heading", { name: "Your computer is connected" }).waitFor();
  assert.deepEqual((await calls(page, "setup_left")).map((c) => c.args), [{ deferred: true }]);
  const text = await bodyText(page);
  assert.match(text, /Registration\nApproved · Connected to Brennix/);
  assert.match(text, /Models\nNone yet/);
  assert.equal(await page.getByRole("button", { name: "Open Vurn" }).getAttribute("class"), "primary setup-primary");
  await page.getByRole("button", { name: "Open Vurn" }).click();
  await waitForCalls(page, "finish_setup");
  assert.equal(await page.evaluate(() => localStorage.getItem("tessaryn.openTab")), null, "Open Vurn stores no tab");
  await finish(o);
});

test("the catalog puts the recommended entry first, fitting ones next, and tags it", async () => {
  const o = await openPage("/setup.html", { replies: { catalog: { value: CATALOG } } });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  assert.deepEqual((await calls(page, "setup_path_selected")).map((c) => c.args), [{ path: "local" }]);
  await page.getByRole("heading", { name: "Gemma-4 XS", level: 2 }).waitFor();
  assert.match(await bodyText(page), /Recommended first model/);
  assert.match(await bodyText(page), /1\.9 GB download · IQ4_XS · May not fit this computer's memory/);
  await page.getByText("Choose a different model").click();
  const options = await page.getByLabel("Tessaryn Library").locator("option").allTextContents();
  assert.deepEqual(options, [
    "Gemma-4 XS · 1.9 GB · May not fit this computer's memory",
    "Phi 4 Mini · 2.5 GB",
    "Qwen3 32B · 20.0 GB · May not fit this computer's memory",
  ]);
  await page.getByLabel("Tessaryn Library").selectOption("p-small");
  await page.getByRole("heading", { name: "Phi 4 Mini", level: 2 }).waitFor();
  await screenshot(page, "setup-2-first-model-light");
  await finish(o);
});

test("an entry already on the device is selected; Continue needs any installed model", async () => {
  const snap = snapshotWith("registered", {
    models: [model({ pipeline_id: "p-big", installed: false, progress: { stage: "d", pct: 10 } })],
  });
  const o = await openPage("/setup.html", { replies: { status: { value: snap }, catalog: { value: CATALOG } } });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  await page.getByRole("heading", { name: "Qwen3 32B", level: 2 }).waitFor();
  assert.equal(await page.getByRole("progressbar", { name: "Downloading Qwen3 32B" }).getAttribute("value"), "10");
  assert.equal(await page.getByText("Choose a different model").count(), 0, "no other choice while it downloads");
  assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
  await page.getByRole("button", { name: "Finish while it downloads" }).waitFor();
  await emit(page, "status", { ...snap, models: [...snap.models, model({ pipeline_id: "p-other", display_name: "Other" })] });
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("heading", { name: "Start serving your model" }).waitFor();
  assert.equal(await page.getByRole("heading", { level: 2 }).textContent(), "Other");
  await finish(o);
});

test("serving that comes up failed still finishes, on the couldn't-load summary", async () => {
  const snap = snapshotWith("registered", { models: [model({})] });
  const o = await openPage("/setup.html", {
    replies: { status: { value: snap }, catalog: { value: CATALOG }, set_serving: { pending: true } },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Start serving" }).click();
  await page.getByRole("button", { name: "Starting…" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Back" }).isDisabled(), true);
  assert.deepEqual((await calls(page, "set_serving")).map((c) => c.args), [{ pipelineId: "p-small", serve: true }]);
  await settle(page, "set_serving", { value: null });
  await emit(page, "status", { ...snap, models: [model({ serving: true, state: "failed", load_error: "out of memory" })] });
  await page.getByRole("heading", { name: "Your model couldn't load" }).waitFor();
  assert.match(await bodyText(page), /Serving\nReady to serve · Couldn't load/);
  await finish(o);
});

test("a failed start to serve shows its text and leaves Start serving enabled", async () => {
  const snap = snapshotWith("registered", { models: [model({})] });
  const o = await openPage("/setup.html", {
    replies: { status: { value: snap }, set_serving: { error: "Vurn didn't confirm the change. Its log says why." } },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("button", { name: "Start serving" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: "Couldn't start serving: Vurn didn't confirm the change. Its log says why. Try again, or finish with serving off." })
    .waitFor();
  assert.equal(await page.getByRole("button", { name: "Start serving" }).isEnabled(), true);
  await page.getByRole("button", { name: "Do this later" }).click();
  await page.getByRole("heading", { name: "Your model is downloaded" }).waitFor();
  await finish(o);
});

test("downloads go through the tracker: requested, stalled after 60 s, retried", async () => {
  const o = await openPage("/setup.html", {
    clock: NOW,
    replies: { catalog: { value: [CATALOG[1]] } },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  await page.getByRole("button", { name: "Download model" }).click();
  await page.getByText("Requested. The download starts once Brennix sends it to this computer.").waitFor();
  assert.deepEqual((await calls(page, "request_deploy")).map((c) => c.args), [{ modelId: "p-small" }]);
  assert.equal(await page.getByText("Choose a different model").count(), 0);
  await page.clock.fastForward(66_000);
  await page.getByText("Requested 1 min ago. Brennix hasn't started the download yet. Retry, or check the model in Brennix.").waitFor();
  await page.getByRole("button", { name: "Retry" }).click();
  await waitForCalls(page, "request_deploy", 2);
  await finish(o);
});

test("a computer disconnected for more than 20 s says it is still connecting", async () => {
  const o = await openPage("/setup.html", { clock: NOW, replies: { status: { value: fixture("offline") } } });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  await page.getByText("You can download a model once this computer is connected.").waitFor();
  await page.clock.fastForward(25_000);
  await page.getByText("Still connecting. Vurn keeps trying; check this computer's internet connection.").waitFor();
  await finish(o);
});

test("a failed cancel shows a notice; a failed download can be retried and another model chosen", async () => {
  const snap = snapshotWith("registered", {
    models: [
      model({
        installed: false,
        download_error: "io: No space left on device (os error 28)",
        download_problem: "The disk is full. Free some space, then try again.",
        display_name: "<b>Phi</b>",
      }),
    ],
  });
  const o = await openPage("/setup.html", {
    replies: { status: { value: snap }, catalog: { value: [CATALOG[1], CATALOG[0]] } },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  // The agent's sentence is the line, said once; its exact text waits behind Details.
  await page.getByText("The disk is full. Free some space, then try again.", { exact: true }).waitFor();
  assert.doesNotMatch(await bodyText(page), /The download failed|os error/);
  await page.getByText("Choose a different model").waitFor();
  await page.getByRole("button", { name: "Retry" }).click();
  await waitForCalls(page, "request_deploy");
  await finish(o);

  const downloading = snapshotWith("registered", { models: [model({ installed: false, progress: { stage: "d", pct: 5 } })] });
  const o2 = await openPage("/setup.html", {
    replies: { status: { value: downloading }, catalog: { value: [CATALOG[1]] }, cancel_download: { error: "channel closed" } },
  });
  await o2.page.getByRole("button", { name: "Run a local model" }).click();
  await o2.page.getByRole("button", { name: "Cancel download" }).click();
  await o2.page.getByRole("status").filter({ hasText: "Couldn't cancel the download: channel closed" }).waitFor();
  assert.deepEqual((await calls(o2.page, "cancel_download")).map((c) => c.args), [{ pipelineId: "p-small" }]);
  await finish(o2);
});

test("catalog failures and an empty library", async () => {
  const o = await openPage("/setup.html", {
    replies: { catalog: [{ error: "The request didn't reach Brennix. Check this computer's connection" }, { value: [] }] },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Run a local model" }).click();
  await page.getByRole("alert").filter({ hasText: "Couldn't read your Tessaryn Library" }).waitFor();
  await page.getByRole("button", { name: "Try again" }).click();
  await page.getByText("Your Tessaryn Library has no models yet").waitFor();
  await finish(o);
});

const cloudRoute = (revision, steps, extra = {}) => ({ revision, steps, ...extra });

test("the cloud path waits for a new revision, offers to keep the settings, and finishes on arrival", async () => {
  const snap = snapshotWith("registered", { route: cloudRoute("r1", [{ kind: "cloud", model: "gpt-5", provider: "OpenAI" }]) });
  const o = await openPage("/setup.html", { replies: { status: { value: snap } } });
  const { page } = o;
  await page.getByRole("button", { name: "Use a cloud model" }).click();
  await page.getByRole("heading", { name: "Choose your cloud model in Brennix" }).waitFor();
  assert.deepEqual((await calls(page, "open_control_routing")).map((c) => c.args), [{ intent: "setup" }]);
  await page.getByRole("button", { name: "Keep the current settings" }).waitFor();
  await emit(page, "status", { ...snap, route: cloudRoute("r1", snap.route.steps) });
  assert.equal(await heading(page), "Choose your cloud model in Brennix");
  await emit(page, "status", {
    ...snap,
    route: cloudRoute("r2", [
      { kind: "cloud", model: "claude-sonnet", provider: "Anthropic" },
      { kind: "peer", model: "m" },
      { kind: "local" },
    ]),
  });
  await page.getByRole("heading", { name: "You're ready to go" }).waitFor();
  const text = await bodyText(page);
  assert.match(text, /Your apps can now use claude-sonnet through Vurn\./);
  assert.match(text, /claude-sonnet · Anthropic/);
  assert.match(text, /m · Another Vurn device/);
  assert.match(text, /3\nThis computer/);
  assert.match(text, /Routing\nApplied · Backups in the order you chose/);
  await page.getByRole("button", { name: "Use your model in an app" }).click();
  await waitForCalls(page, "finish_setup");
  assert.equal(await page.evaluate(() => localStorage.getItem("tessaryn.openTab")), "apps");
  await screenshot(page, "setup-3-cloud-light");
  await finish(o);
});

test("keeping the current settings tells the agent without deferring", async () => {
  const snap = snapshotWith("registered", { route: cloudRoute("r1", [{ kind: "cloud", provider: "OpenAI" }]) });
  const o = await openPage("/setup.html", { replies: { status: { value: snap } } });
  const { page } = o;
  await page.getByRole("button", { name: "Use a cloud model" }).click();
  await page.getByRole("button", { name: "Keep the current settings" }).click();
  await page.getByRole("heading", { name: "You're ready to go" }).waitFor();
  assert.deepEqual((await calls(page, "setup_left")).map((c) => c.args), [{ deferred: false }]);
  assert.match(await bodyText(page), /Your apps can now use Vurn\./);
  await finish(o);
});

test("a refused routing without a route reads only 'Change them in Brennix. '", async () => {
  const snap = snapshotWith("registered", { route: cloudRoute(undefined, [], { refused: { revision: "r3", reason: "the key id is unknown" } }) });
  const o = await openPage("/setup.html", {
    replies: { status: { value: snap }, open_control_routing: { error: "no browser" } },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Use a cloud model" }).click();
  const alert = page.getByRole("alert").filter({ hasText: "Couldn't apply your settings" });
  await alert.waitFor();
  const paragraphs = await alert.locator("p").allTextContents();
  assert.deepEqual(paragraphs, ["the key id is unknown", "Change them in Brennix. "]);
  await page.getByRole("alert").filter({ hasText: "no browser" }).waitFor();
  assert.equal(await heading(page), "Your settings need attention");
  await finish(o);
});

test("a route with local steps not ready prepares them, explaining failed loads and downloads", async () => {
  const route = cloudRoute("r9", [
    { kind: "cloud", provider: "OpenAI", model: "gpt-5" },
    { kind: "local", model: "phi-4-mini", pipeline_id: "p-small" },
    { kind: "local", model: "qwen", pipeline_id: "p-qwen" },
  ]);
  const snap = snapshotWith("registered", {
    route: cloudRoute("r1", []),
    models: [
      model({
        serving: true,
        state: "failed",
        load_error: "error loading model: unknown model architecture: 'phi9'",
        load_problem: "The model didn't load. Details has the engine's reason.",
      }),
      model({
        pipeline_id: "p-qwen",
        installed: false,
        display_name: "Qwen",
        download_error: "artifact store: 500 Internal Server Error",
        download_problem: "The download failed; Vurn tries again in a minute.",
      }),
      model({ pipeline_id: "p-x", installed: false, display_name: "Extra", progress: { stage: "d", pct: 30 } }),
    ],
  });
  const o = await openPage("/setup.html", { replies: { status: { value: snap } } });
  const { page } = o;
  await page.getByRole("button", { name: "Use a cloud model" }).click();
  await emit(page, "status", { ...snap, route });
  await page.getByRole("heading", { name: "Getting your backup ready" }).waitFor();
  const text = await bodyText(page);
  assert.match(text, /Preparing phi-4-mini, qwen/);
  // Each failure in the agent's one sentence, after the model's name: nothing said twice.
  assert.match(
    text,
    /Phi 4 Mini: The model didn't load\. Details has the engine's reason\. You can change your choices in Brennix\./,
  );
  assert.match(text, /Qwen: The download failed; Vurn tries again in a minute\./);
  assert.doesNotMatch(text, /failed: The download failed|load\w* on this computer: the model didn't load/i);
  // An open Details ends before the next line, its words whole.
  const details = page.locator(".problem-details").first();
  await details.locator("summary").click();
  const gap = await details.evaluate((el) => {
    const next = el.closest(".problem").nextElementSibling;
    return next.getBoundingClientRect().top - el.getBoundingClientRect().bottom;
  });
  assert.ok(gap >= 8, `the next line starts ${gap}px below the open Details`);
  assert.equal(await details.locator(".problem-detail").evaluate((el) => getComputedStyle(el).wordBreak), "normal");
  await screenshot(page, "setup-backup-failures-details-open");
  assert.equal(await page.getByRole("progressbar", { name: "Downloading Extra" }).getAttribute("value"), "30");
  await page.getByRole("button", { name: "Retry Qwen" }).click();
  assert.deepEqual((await calls(page, "request_deploy")).map((c) => c.args), [{ modelId: "p-qwen" }]);
  await page.getByRole("button", { name: "Requested… Qwen" }).waitFor();
  await emit(page, "status", {
    ...snap,
    route,
    models: [
      model({ serving: true, state: "loaded" }),
      model({ pipeline_id: "p-qwen", display_name: "Qwen", backup: true }),
    ],
  });
  await page.getByRole("heading", { name: "You're ready to go" }).waitFor();
  await finish(o);
});

test("the local summary follows the serving models", async () => {
  for (const [models, title, useButton] of [
    [[model({ serving: true, state: "idle" })], "Your model is ready to use", true],
    [[model({ serving: true, state: "starting" })], "Your model is starting", false],
    [[model({})], "Your model is downloaded", false],
    [[model({ installed: false, progress: { stage: "d", pct: 3 } })], "Your model is downloading", false],
    [[], "Your computer is connected", false],
  ]) {
    const o = await openPage("/setup.html", { replies: { status: { value: snapshotWith("registered", { models }) } } });
    const { page } = o;
    await page.getByRole("button", { name: "Run a local model" }).click();
    if (models.some((m) => m.installed)) {
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("button", { name: /^(Continue|Do this later)$/ }).first().click();
    } else if (models.length) {
      await page.getByRole("button", { name: "Finish while it downloads" }).click();
    } else {
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByRole("button", { name: "Decide later" }).waitFor();
      await finish(o);
      continue;
    }
    await page.getByRole("heading", { name: title }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Use your model in an app" }).count(), useButton ? 1 : 0, title);
    assert.equal(
      await page.getByRole("button", { name: "Open Vurn" }).getAttribute("class"),
      useButton ? null : "primary setup-primary",
    );
    await finish(o);
  }
});

test("first states in the dark theme", async () => {
  const o = await openPage("/setup.html", { colorScheme: "dark", replies: { status: { value: fixture("needs_setup") } } });
  await o.page.getByRole("heading", { name: "Connect this computer" }).waitFor();
  await screenshot(o.page, "setup-1-sign-in-dark");
  await finish(o);
  const o2 = await openPage("/setup.html", { query: "theme=dark", replies: { catalog: { value: CATALOG } } });
  await o2.page.getByRole("button", { name: "Run a local model" }).click();
  await o2.page.getByRole("heading", { name: "Gemma-4 XS" }).waitFor();
  await screenshot(o2.page, "setup-2-first-model-dark");
  await finish(o2);
});
