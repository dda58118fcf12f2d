// The Connected apps tab in Chromium.
import assert from "node:assert/strict";
import {
  bodyText,
  calls,
  finish,
  openPage,
  screenshot,
  settle,
  snapshotWith,
  waitForCalls,
  waitForPending,
  test,
} from "../support/page_test.mjs";


const served = (alias, over = {}) => ({
  pipeline_id: "p-" + alias,
  model_name: alias + ".gguf",
  display_name: "Model " + alias,
  alias,
  installed: true,
  serving: true,
  port: 8101,
  progress: null,
  context: 8192,
  inference: null,
  ...over,
});
const tool = (id, over = {}) => ({
  id,
  name: id[0].toUpperCase() + id.slice(1),
  installed: true,
  state: "off",
  model: null,
  summary: "",
  picks_model: true,
  pending: [],
  waiting_connect: false,
  waiting_disconnect: false,
  note: null,
  invitations_off: false,
  ...over,
});
// The agent's answer to "can an app be served now", as its status carries it.
const serves = { serves_apps: true };
const row = (page, name) => page.locator("section.app-row").filter({ has: page.getByRole("heading", { name, level: 2 }) });

async function openApps(models, tools, replies = {}, over = {}) {
  const o = await openPage("/app.html", {
    replies: { status: { value: snapshotWith("registered", { models, ...over }) }, tools: { value: tools }, ...replies },
  });
  await o.page.getByRole("navigation").getByRole("button", { name: "Connected apps" }).click();
  await o.page.getByRole("heading", { name: "Connected apps", level: 1 }).waitFor();
  return o;
}

test("a serving model whose context is still null counts as none", async () => {
  const o = await openApps([served("a", { context: null })], [tool("claude"), tool("codex", { state: "connected", model: "a" })]);
  const { page } = o;
  await page.getByText("Start a model first").waitFor();
  const connect = row(page, "Claude").getByRole("button", { name: "Connect Claude" });
  assert.equal(await connect.isDisabled(), true);
  assert.equal(await connect.getAttribute("title"), "Start serving a model first");
  assert.equal(await row(page, "Codex").locator(".app-status").textContent(), "Connected · Waiting for a model to serve");
  await page.getByRole("button", { name: "Go to models" }).click();
  await page.getByRole("heading", { name: "Your models", level: 1 }).waitFor();
  await finish(o);
});

// The agent's answer for a Claude app also needs the Claude gateway's port, and a model the engine
// runs serves apps with its context unknown.
test("a Claude app waits while another program holds the gateway's port; the others connect", async () => {
  const parked = served("a", { context: null, state: "idle" });
  const o = await openApps([parked], [tool("claude"), tool("opencode")], {}, { ...serves, claude_gateway_taken: 8120 });
  const { page } = o;
  const claude = row(page, "Claude").getByRole("button", { name: "Connect Claude" });
  await claude.waitFor();
  assert.equal(await claude.isDisabled(), true);
  assert.equal(await row(page, "Opencode").getByRole("button", { name: "Connect Opencode" }).isDisabled(), false);
  assert.equal(await page.getByText("Start a model first").count(), 0);
  await finish(o);
});

// A model serves, but another program holds a port: the tab gives the agent's one reason (its
// words, as `tessaryn connect` says them) where it would otherwise ask for a model.
const servePortHeld =
  "port 8100 is held by another program; stop that program and restart Tessaryn Vurn so that it serves there, or " +
  "set TESSARYN_SERVE_PORT to a free port";
const gatewayPortHeld =
  "port 8120 is held by another program; stop that program and connect again, or set TESSARYN_CLAUDE_GATEWAY_PORT " +
  "to a free port and restart Tessaryn Vurn";
const capital = (text) => text[0].toUpperCase() + text.slice(1);

test("a port another program holds: the agent's reason stands where a model would be asked for", async () => {
  const apps = [tool("claude"), tool("opencode", { state: "connected", model: "a" })];
  const o = await openApps([served("a", { state: "loaded" })], apps, {}, {
    serves_apps: false,
    serve_problem: "port 8100 is in use",
    apps_port_problem: servePortHeld,
    claude_port_problem: servePortHeld,
  });
  const { page } = o;
  const note = page.locator(".note").filter({ has: page.getByRole("heading", { name: "Apps can't reach Vurn", level: 3 }) });
  await note.getByText(capital(servePortHeld) + ".", { exact: true }).waitFor();
  assert.equal(await page.getByText("Start a model first").count(), 0);
  assert.equal(await page.getByText("Go to models").count(), 0);
  const connect = row(page, "Claude").getByRole("button", { name: "Connect Claude" });
  assert.equal(await connect.isDisabled(), true);
  assert.equal(await connect.getAttribute("title"), capital(servePortHeld));
  assert.equal(await row(page, "Opencode").locator(".app-status").textContent(), "Connected · Port 8100 is held by another program");
  // Said once, in the box: not again under each app.
  assert.equal(await page.getByText(capital(servePortHeld) + ".", { exact: true }).count(), 1);
  await screenshot(page, "preferences-apps-serve-port-held");
  await finish(o);

  // Only the Claude gateway's port: Claude's row says why, the others connect.
  const g = await openApps([served("a", { state: "loaded" })], [tool("claude"), tool("opencode")], {}, {
    ...serves,
    claude_gateway_taken: 8120,
    claude_port_problem: gatewayPortHeld,
  });
  const claude = row(g.page, "Claude");
  await claude.getByText(capital(gatewayPortHeld) + ".", { exact: true }).waitFor();
  const connectClaude = claude.getByRole("button", { name: "Connect Claude" });
  assert.equal(await connectClaude.isDisabled(), true);
  assert.equal(await connectClaude.getAttribute("title"), capital(gatewayPortHeld));
  assert.equal(await row(g.page, "Opencode").getByRole("button", { name: "Connect Opencode" }).isDisabled(), false);
  assert.equal(await g.page.getByText("Apps can't reach Vurn").count(), 0);
  assert.equal(await g.page.getByText("Start a model first").count(), 0);
  await screenshot(g.page, "preferences-apps-gateway-port-held");
  await finish(g);
});

// The connect prompt and `tessaryn connect` go by the same answer: a model whose load failed
// serves no app, although it is meant to serve and the engine gave it a context. The tab names
// that model and says what the Models tab says of it, in the agent's words.
// The serving port was another program's when the agent started, and the listener isn't tried
// again: the agent's words (past tense, true once that program has gone) stand in place of the
// address to give an app, with or without a model, and the Models tab's line of a model that would
// serve adds that no app reaches it, and why.
const servePortWasHeld =
  "port 8100 was held by another program when Tessaryn Vurn started; stop that program if it still holds the port " +
  "and restart Tessaryn Vurn so that it serves there, or set TESSARYN_SERVE_PORT to a free port";
const heldAtStart = {
  serves_apps: false,
  serve_problem: "port 8100 was held by another program when Tessaryn Vurn started; restart Tessaryn Vurn to serve there",
  local_api_problem: servePortWasHeld,
};

test("the serving port held at the start: no address is offered, the reason stands in its place", async () => {
  for (const c of [
    { name: "a model serves", models: [served("a", { state: "idle" })], over: { apps_port_problem: servePortWasHeld } },
    { name: "no model", models: [], over: {} },
  ]) {
    const o = await openApps(c.models, [tool("opencode")], {}, { ...heldAtStart, ...c.over });
    const { page } = o;
    const section = page.locator(".connect-yourself");
    await section.getByRole("heading", { name: "Connect another app yourself" }).waitFor();
    const said = await section.locator(".api-unreached").textContent();
    assert.equal(await section.getByText("localhost:8100").count(), 0, c.name);
    assert.equal(await section.getByRole("button", { name: "Copy address" }).count(), 0, c.name);
    if (c.models.length > 0) {
      // The note above the list gives what to do; the section says only why.
      assert.equal(said, "No app reaches Vurn's local address now: port 8100 was held by another program when Tessaryn Vurn started.", c.name);
      assert.equal(await page.getByText(capital(servePortWasHeld) + ".", { exact: true }).count(), 1, c.name);
    } else {
      assert.equal(said, "No app reaches Vurn's local address now: " + servePortWasHeld + ".", c.name);
      // The Settings tab's list says it in place of the address too.
      await page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
      const address = page.locator("dt", { hasText: "Local address" }).locator("xpath=following-sibling::dd");
      await address.waitFor({ state: "attached" });
      assert.equal(await address.textContent(), "Not serving: port 8100 was held by another program when Tessaryn Vurn started");
    }
    if (c.models.length > 0) {
      await page.getByRole("navigation").getByRole("button", { name: "Models" }).click();
      const line = page.locator("section.model .model-status");
      await line.waitFor();
      assert.equal(
        await line.textContent(),
        "Ready to serve · Loads on its first request · No app reaches it: port 8100 was held by another program when Tessaryn Vurn started",
      );
    }
    await finish(o);
  }

  // Served again (after a restart): the address is back and the line says nothing more.
  const o = await openApps([served("a", { state: "idle" })], [tool("opencode")], {}, serves);
  const { page } = o;
  await page.locator(".connect-yourself").getByText("http://localhost:8100/v1").waitFor();
  await page.getByRole("navigation").getByRole("button", { name: "Models" }).click();
  await page.locator("section.model .model-status").getByText("Ready to serve · Loads on its first request", { exact: true }).waitFor();
  await finish(o);
});

test("a model whose load failed: the tab says so, as the Models tab does", async () => {
  const failed = served("a", {
    settings: { context: null, fit_more_context: false, keep_loaded: false },
    state: "failed",
    load_error: "error loading model: tensor 'blk.0.attn_q.weight' data is not within the file bounds",
    load_problem: "The model didn't load. Details has the engine's reason.",
  });
  const o = await openApps([failed], [tool("opencode"), tool("codex", { state: "connected", model: "a" })]);
  const { page } = o;
  const note = page.locator(".note").filter({ has: page.getByRole("heading", { name: "Model a couldn't load", level: 3 }) });
  await note.getByText("The model didn't load. Details has the engine's reason.", { exact: true }).waitFor();
  await note.getByText("Details", { exact: true }).waitFor();
  assert.equal(await page.getByText("Start a model first").count(), 0);
  await screenshot(page, "preferences-apps-model-did-not-load");
  const connect = row(page, "Opencode").getByRole("button", { name: "Connect Opencode" });
  assert.equal(await connect.isDisabled(), true);
  assert.equal(await row(page, "Codex").locator(".app-status").textContent(), "Connected · Waiting for a model to serve");
  await page.getByRole("button", { name: "Go to models" }).click();
  await page.getByRole("heading", { name: "Your models", level: 1 }).waitFor();
  await page.getByText("The model didn't load. Details has the engine's reason.", { exact: true }).waitFor();
  await finish(o);

  // The same model once it loads: the agent's answer turns, and so does the page.
  const loaded = await openApps([served("a", { state: "loaded" })], [tool("opencode")], {}, serves);
  assert.equal(await row(loaded.page, "Opencode").getByRole("button", { name: "Connect Opencode" }).isDisabled(), false);
  assert.equal(await loaded.page.getByText("Start a model first").count(), 0);
  await finish(loaded);
});

test("serving elsewhere counts as served, without a picker", async () => {
  const o = await openApps([], [tool("codex", { state: "connected", model: "x", summary: "Connected · routed" })], {}, { serving_via: "gpt-5 (routed by policy)", ...serves });
  const { page } = o;
  await row(page, "Codex").getByRole("button", { name: "Disconnect Codex" }).waitFor();
  assert.equal(await page.getByText("Start a model first").count(), 0);
  assert.equal(await page.getByRole("combobox").count(), 0);
  assert.match(await row(page, "Codex").locator(".app-status").getAttribute("class"), /good/);
  await finish(o);
});

test("rows: waiting to connect shows with no button; edited shows Disconnect without the good colour; others fold away", async () => {
  const o = await openApps(
    [served("a")],
    [
      tool("claude", { installed: false, waiting_connect: true }),
      tool("codex", { state: "edited", summary: "Connected · Settings edited by hand" }),
      tool("opencode", { installed: false }),
      tool("zed", { installed: false, name: "Zed" }),
    ],
    {},
    serves,
  );
  const { page } = o;
  await row(page, "Claude").waitFor();
  assert.equal(await row(page, "Claude").getByRole("button").count(), 0);
  assert.equal(await row(page, "Codex").locator(".app-status").textContent(), "Connected · Settings edited by hand");
  assert.doesNotMatch(await row(page, "Codex").locator(".app-status").getAttribute("class"), /good/);
  await row(page, "Codex").getByRole("button", { name: "Disconnect Codex" }).waitFor();
  const summary = page.getByText("Other supported apps (2 not found on this computer)");
  await summary.waitFor();
  assert.equal(await row(page, "Opencode").isVisible(), false);
  await summary.click();
  assert.equal(await row(page, "Opencode").locator(".app-status").textContent(), "Not found on this computer");
  await screenshot(page, "preferences-apps-light");
  await finish(o);
});

test("all apps off and not found: every row in the disclosure, under the start-a-model box", async () => {
  const o = await openApps([], [tool("claude", { installed: false }), tool("codex", { installed: false })]);
  const { page } = o;
  await page.getByText("Other supported apps (2 not found on this computer)").waitFor();
  await page.getByText("Start a model first").waitFor();
  assert.equal(await page.locator(".tab > section.app-row").count(), 0);
  await finish(o);
});

test("the picker: hidden for one alias and for route; a failed change puts it back", async () => {
  const o = await openApps(
    [served("a"), served("b")],
    [tool("codex", { state: "connected", model: "b" }), tool("claude", { state: "connected", model: "route" }), tool("opencode", { state: "connected", model: "a", picks_model: false })],
    { connect_tool: { pending: true } },
    serves,
  );
  const { page } = o;
  const picker = page.getByLabel("Model for Codex");
  await picker.waitFor();
  assert.equal(await picker.inputValue(), "b");
  assert.deepEqual(await picker.locator("option").allTextContents(), ["Model a", "Model b"]);
  assert.equal(await page.getByLabel("Model for Claude").count(), 0);
  assert.equal(await page.getByLabel("Model for Opencode").count(), 0);
  await picker.selectOption("a");
  await waitForPending(page, "connect_tool");
  assert.deepEqual((await calls(page, "connect_tool"))[0].args, { tool: "codex", model: "a" });
  assert.equal(await picker.isDisabled(), true);
  await settle(page, "connect_tool", { error: "the config file is read-only" });
  await page.getByRole("alert").filter({ hasText: "Codex: the config file is read-only" }).waitFor();
  assert.equal(await picker.inputValue(), "b");
  await finish(o);

  const one = await openApps([served("a")], [tool("codex", { state: "connected", model: "a" })], {}, serves);
  await one.page.getByRole("button", { name: "Disconnect Codex" }).waitFor();
  assert.equal(await one.page.getByLabel("Model for Codex").count(), 0);
  await finish(one);
});

test("a report is shown under its app without repeating a waiting change, and goes after 20 s", async () => {
  const o = await openPage("/app.html", {
    clock: Date.UTC(2026, 0, 1),
    replies: {
      status: { value: snapshotWith("registered", { models: [served("a")], ...serves }) },
      tools: { value: [tool("codex", { pending: ["Connects Codex to Vurn once it closes"] })] },
      connect_tool: {
        value: { info: ["Connects Codex to Vurn when it closes.", "Backed up ~/.codex/config.toml"], notes: ["Connects Codex twice is fine"] },
      },
    },
  });
  const { page } = o;
  await page.getByRole("navigation").getByRole("button", { name: "Connected apps" }).click();
  const r = row(page, "Codex");
  await r.getByText("A change is waiting").waitFor();
  assert.match(await r.innerText(), /Connects Codex to Vurn once it closes\./);
  // The page's clock stands still from here, so the 20 s count only moves when the test moves it,
  // however long a slow machine takes between the steps.
  await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 5));
  await r.getByRole("button", { name: "Connect Codex" }).click();
  await r.getByText("Backed up ~/.codex/config.toml").waitFor();
  const lines = await r.locator(".report-line").allTextContents();
  assert.deepEqual(lines, ["Backed up ~/.codex/config.toml", "Connects Codex twice is fine"]);
  assert.ok((await calls(page, "tools")).length >= 2, "the list is fetched again after the action");
  await page.clock.fastForward(19_000);
  assert.equal(await r.locator(".report-line").count(), 2);
  await page.clock.fastForward(1_500);
  await page.waitForFunction(() => document.querySelectorAll(".report-line").length === 0);
  await finish(o);
});

test("disconnect reads Disconnecting… while it runs; cancel, offer again and copy the address", async () => {
  const o = await openApps(
    [served("a")],
    [
      tool("codex", { state: "connected", model: "a", note: "Requests routed to Anthropic go as Codex sends them." }),
      tool("claude", { invitations_off: true }),
      tool("opencode", { state: "paused", pending: ["Disconnects OpenCode once it closes"] }),
    ],
    { disconnect_tool: { pending: true } },
    serves,
  );
  const { page } = o;
  await row(page, "Codex").getByText("Requests routed to Anthropic go as Codex sends them.").waitFor();
  await row(page, "Codex").getByRole("button", { name: "Disconnect Codex" }).click();
  await row(page, "Codex").getByRole("button", { name: "Disconnecting… Codex" }).waitFor();
  await settle(page, "disconnect_tool", { value: { info: [], notes: [] } });
  await row(page, "Codex").getByRole("button", { name: "Disconnect Codex" }).waitFor();
  await row(page, "Claude").getByText("Vurn doesn't offer to connect Claude when it starts.").waitFor();
  await row(page, "Claude").getByRole("button", { name: "Offer again for Claude" }).click();
  await waitForCalls(page, "invitations_on");
  assert.equal(
    await row(page, "Opencode").locator(".app-status").textContent(),
    "Waiting for a model to serve; Opencode uses its own models until then",
  );
  await row(page, "Opencode").getByRole("button", { name: "Turn off Opencode" }).waitFor();
  await row(page, "Opencode").getByRole("button", { name: "Cancel the change" }).click();
  assert.deepEqual((await calls(page, "cancel_pending_tool")).map((c) => c.args), [{ tool: "opencode" }]);
  await page.getByRole("button", { name: "Copy address" }).click();
  await page.locator(".notice").filter({ hasText: /^(Address copied|The address: http:\/\/localhost:8100\/v1)$/ }).waitFor();
  assert.match(await bodyText(page), /http:\/\/localhost:8100\/v1/);
  await finish(o);
});

test("list states: looking, failed without a list, no apps, and a failed refresh under the old list", async () => {
  const o = await openApps([served("a")], [], { tools: [{ pending: true }] }, serves);
  const { page } = o;
  await page.getByText("Looking for apps on this computer…").waitFor();
  await waitForPending(page, "tools");
  while (await page.evaluate(() => window.__fake.pendingCount("tools"))) {
    await settle(page, "tools", { error: "the apps' records can't be read" });
  }
  await page.getByRole("alert").filter({ hasText: "Couldn't read the apps on this computer" }).waitFor();
  await page.evaluate(() => window.__fake.setReply("tools", { value: [] }));
  await page.getByRole("button", { name: "Try again" }).click();
  await page.getByText("This build of Vurn connects no apps.").waitFor();
  await finish(o);

  const two = await openApps([served("a")], [tool("codex")], {}, serves);
  await two.page.getByRole("button", { name: "Connect Codex" }).waitFor();
  await two.page.evaluate(() => window.__fake.setReply("tools", { pending: true }));
  await two.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await waitForPending(two.page, "tools");
  await two.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await waitForPending(two.page, "tools", 2);
  // The later request wins, whatever order the answers come in; loading ends with it.
  await settle(two.page, "tools", { value: [tool("codex", { name: "Later" })] }, 1);
  await two.page.getByRole("heading", { name: "Later" }).waitFor();
  await settle(two.page, "tools", { error: "old failure" }, 0);
  await two.page.waitForTimeout(50);
  assert.equal(await two.page.getByText("Couldn't refresh the apps").count(), 0);
  await finish(two);
});
