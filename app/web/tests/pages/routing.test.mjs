// The Routing tab in Chromium.
import assert from "node:assert/strict";
import { calls, finish, fixture, openPage, screenshot, snapshotWith, waitForCalls, test } from "../support/page_test.mjs";


async function openRouting(route, over = {}) {
  const o = await openPage("/app.html", {
    replies: { status: { value: snapshotWith("registered", { route, ...over }) }, open_control_routing: { error: "no browser here" } },
  });
  await o.page.getByRole("navigation").getByRole("button", { name: "Routing" }).click();
  await o.page.getByRole("heading", { name: "Routing", level: 1 }).waitFor();
  return o;
}
const items = (page) => page.locator("ol.route > li").evaluateAll((els) => els.map((e) => e.innerText.split("\n")));

test("one local step: Primary, the plain explanation, no try-the-next text", async () => {
  const o = await openRouting({ revision: "r1", steps: [{ kind: "local", model: "gemma", pipeline_id: "p-none" }] });
  const { page } = o;
  assert.deepEqual(await items(page), [["1", "Primary", "gemma", "This computer", "Not on this computer yet"]]);
  await page.getByText("Requests from your apps go here.").waitFor();
  assert.equal(await page.getByText("If a destination can't be reached").count(), 0);
  await page.getByRole("button", { name: "Manage in Brennix" }).click();
  await page.getByRole("alert").filter({ hasText: "no browser here" }).waitFor();
  assert.deepEqual((await calls(page, "open_control_routing")).map((c) => c.args), [{ intent: "manage" }]);
  await finish(o);
});

test("captions by position and kind; titles and places fall back", async () => {
  const o = await openRouting({
    revision: "r2",
    steps: [{ kind: "cloud" }, { kind: "peer" }, { kind: "local" }],
  });
  const captions = (await items(o.page)).map((i) => i.slice(1, 4));
  assert.deepEqual(captions, [
    ["Primary", "A cloud model", "Cloud provider · Cloud API"],
    ["Backup 1", "A model on another device", "Another Vurn device"],
    ["Final backup", "The model serving on this computer", "This computer"],
  ]);
  await o.page.getByText("Vurn tries these destinations in order for each new request.").waitFor();
  await o.page.getByText("If a destination can't be reached, Vurn tries the next. If you're offline, cloud destinations are skipped.").waitFor();
  await finish(o);
  const cloudLast = await openRouting({ revision: "r2", steps: [{ kind: "local" }, { kind: "peer" }, { kind: "cloud", provider: "OpenAI" }] });
  assert.equal((await items(cloudLast.page))[2][1], "Backup 2");
  await finish(cloudLast);
});

test("a failing peer names its host and port from the endpoint", async () => {
  for (const [endpoint, text] of [
    ["10.0.0.7:9000", "Failing. Vurn can't reach the computer at 10.0.0.7 on your network: check that its firewall allows port 9000 from this computer"],
    ["https://desk.lan", "Failing. Vurn can't reach the computer at desk.lan on your network: check that its firewall allows port 443 from this computer"],
    [undefined, "Failing. Vurn can't reach the computer on your network: check that its firewall allows port 8100 from this computer"],
  ]) {
    const o = await openRouting({ revision: "r", steps: [{ kind: "peer", model: "m", now: "failing", trouble: "blocked", endpoint }] });
    const line = await o.page.locator(".route-now").textContent();
    assert.ok(line.startsWith(text), line);
    assert.ok(line.endsWith("Local Network in Privacy & Security. Vurn tries it again now and then."), line);
    await finish(o);
  }
  const o = await openRouting({
    revision: "r",
    steps: [
      { kind: "peer", now: "failing", trouble: "refused", endpoint: "http://box:8200" },
      { kind: "peer", now: "failing", trouble: "silent", endpoint: "box" },
      { kind: "cloud", now: "failing" },
      { kind: "cloud", now: "unavailable" },
      { kind: "local", pipeline_id: "p-gemma", now: "in_use" },
    ],
  }, { models: fixture("serving").models });
  const lines = await o.page.locator(".route-now").allTextContents();
  assert.deepEqual(lines, [
    "Failing. The computer at box turned the connection away: check that Tessaryn Vurn is running there with sharing on, and that its firewall allows port 8200. Vurn tries it again now and then.",
    "Failing. The computer at box isn't answering: it may be off, asleep or on another network, or its firewall may block port 80. Vurn tries it again now and then.",
    "Failing: Vurn skips it and tries it again now and then",
    "Can't be used now",
    "In use now",
  ]);
  assert.deepEqual((await items(o.page))[4].slice(2), ["Gemma 4 XS", "This computer", "In use now", "Ready to serve · Loaded in memory"]);
  await screenshot(o.page, "preferences-routing-light");
  await finish(o);
});

test("fixed and rule lines; a refusal keeps the route drawn", async () => {
  const o = await openRouting({
    revision: "r",
    fixed: true,
    rules: true,
    by_rule: { kind: "cloud", provider: "Anthropic", model: "claude-sonnet" },
    refused: { revision: "r9", reason: "the key id is unknown" },
    steps: [{ kind: "cloud", provider: "OpenAI" }, { kind: "local" }],
  });
  const { page } = o;
  await page.getByText("Set in Brennix: every request goes here.").waitFor();
  await page.getByText("A rule set in Brennix sends requests to claude-sonnet (Anthropic · Cloud API) right now.").waitFor();
  assert.equal(await page.getByText("Rules set in Brennix can send").count(), 0);
  const alert = page.getByRole("alert");
  assert.equal(await alert.locator("h3").textContent(), "An update couldn't be applied");
  assert.equal(
    await alert.locator("p").textContent(),
    "Vurn couldn't use the routing Brennix last sent, so the route below stays in use: the key id is unknown.",
  );
  assert.equal(await page.locator("ol.route > li").count(), 2);
  await finish(o);
});

test("no route: not set up, and only a registered computer gets a button", async () => {
  const o = await openRouting(undefined);
  await o.page.getByText("Routing isn't set up").waitFor();
  await o.page.getByRole("button", { name: "Set up a cloud model" }).click();
  await waitForCalls(o.page, "open_control_routing");
  assert.deepEqual((await calls(o.page, "open_control_routing"))[0].args, { intent: "setup" });
  await finish(o);
  const unregistered = await openPage("/app.html", { replies: { status: { value: fixture("needs_setup") } } });
  await unregistered.page.getByRole("navigation").getByRole("button", { name: "Routing" }).click();
  await unregistered.page.getByText("Routing isn't set up").waitFor();
  assert.equal(await unregistered.page.locator(".routing-action").count(), 0);
  await finish(unregistered);
  const refusedOnly = await openRouting({ steps: [], refused: { reason: "bad" } });
  assert.equal(await refusedOnly.page.getByRole("alert").locator("p").textContent(), "Vurn couldn't use the routing Brennix last sent: bad.");
  await refusedOnly.page.getByRole("button", { name: "Manage in Brennix" }).waitFor();
  assert.equal(await refusedOnly.page.getByText("Routing isn't set up").count(), 0);
  await finish(refusedOnly);
});
