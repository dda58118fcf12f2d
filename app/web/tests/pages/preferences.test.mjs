// The preferences window's frame in Chromium: start-up, banners, tabs, the open-tab request from
// another window and the app list's refresh.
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
  updateAnswers,
  waitForCalls,
  waitForPending,
  test,
} from "../support/page_test.mjs";


test("before any snapshot only 'Starting…' shows; the first event brings the window", async () => {
  const o = await openPage("/app.html", { replies: { status: { pending: true } } });
  const { page } = o;
  await page.getByText("Starting…").waitFor();
  assert.equal(await bodyText(page), "Starting…");
  assert.equal(await page.title(), "Tessaryn Vurn");
  await page.waitForFunction(() => window.__fake.listenerCount("status") === 1);
  await emit(page, "status", fixture("serving"));
  await page.getByRole("navigation", { name: "Vurn sections" }).waitFor();
  assert.equal(await page.getByText("Starting…").count(), 0);
  await finish(o);
});

test("banners: removed wins over no device; a disconnected device is unavailable and offline", async () => {
  const o = await openPage("/app.html", {
    replies: { status: { value: snapshotWith("needs_setup", { removed_from_control: true }) } },
  });
  const { page } = o;
  await page.getByRole("alert").filter({ hasText: "This computer was removed from Brennix" }).waitFor();
  assert.equal(await page.getByText("This computer isn't set up yet").count(), 0);
  await page.getByRole("button", { name: "Set up again" }).click();
  await waitForCalls(page, "open_setup");
  await emit(page, "status", fixture("needs_setup"));
  await page.getByText("This computer isn't set up yet").waitFor();
  await page.getByRole("button", { name: "Set up Tessaryn Vurn" }).waitFor();
  await emit(page, "status", snapshotWith("offline", { device: { device_id: "a1b2c3", name: "" } }));
  await page.getByText("Brennix is unavailable").waitFor();
  const header = await page.locator("header").innerText();
  assert.match(header, /node-A1B2 · This computer/);
  assert.match(header, /Brennix offline/);
  assert.equal(await page.getByRole("button", { name: /Set up/ }).count(), 0);
  await finish(o);
});

test("the tab bar marks the current tab and every switch focuses the tab's heading", async () => {
  const o = await openPage("/app.html", { replies: { status: { value: fixture("serving") } } });
  const { page } = o;
  const nav = page.getByRole("navigation", { name: "Vurn sections" });
  await nav.waitFor();
  assert.deepEqual(await nav.getByRole("button").allTextContents(), ["Models", "Routing", "Connected apps", "Settings"]);
  assert.equal(await nav.getByRole("button", { name: "Models" }).getAttribute("aria-current"), "page");
  await nav.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  assert.equal(await focusedText(page), "Settings");
  assert.equal(await nav.getByRole("button", { name: "Models" }).getAttribute("aria-current"), null);
  assert.equal(await nav.getByRole("button", { name: "Settings" }).getAttribute("aria-current"), "page");
  await page.keyboard.press("Tab");
  await nav.getByRole("button", { name: "Settings" }).focus();
  await page.keyboard.press("Enter");
  assert.equal(await focusedText(page), "Settings", "the current tab's button focuses its heading again");
  await screenshot(page, "preferences-settings-light");
  await finish(o);
});

test("another window's open-tab request switches the tab at once and is removed, each time", async () => {
  const o = await openPage("/app.html", { replies: { status: { value: fixture("serving") } } });
  const { page, context } = o;
  await page.getByRole("heading", { name: "Your models" }).waitFor();
  const other = await openPage("/connect-prompt.html", { context });
  for (const value of ["apps", "settings", "settings"]) {
    await page.getByRole("navigation").getByRole("button", { name: "Models" }).click();
    await other.page.evaluate((v) => localStorage.setItem("tessaryn.openTab", v), value);
    const title = value === "apps" ? "Connected apps" : "Settings";
    await page.getByRole("heading", { name: title, level: 1 }).waitFor();
    assert.equal(await focusedText(page), title);
    assert.equal(await page.evaluate(() => localStorage.getItem("tessaryn.openTab")), null);
  }
  await other.page.evaluate(() => localStorage.setItem("tessaryn.openTab", "nowhere"));
  await page.waitForFunction(() => localStorage.getItem("tessaryn.openTab") === null);
  assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Settings");
  await finish(other);
  await finish(o);
});

test("an open-tab request left before the window opened is taken at start", async () => {
  const o = await openPage("/app.html", { replies: { status: { value: fixture("serving") } } });
  await o.page.evaluate(() => localStorage.setItem("tessaryn.openTab", "routing"));
  const again = await openPage("/app.html", { context: o.context });
  await again.page.getByRole("heading", { name: "Routing", level: 1 }).waitFor();
  await finish(again);
  await finish(o);
});

test("the app list is fetched again only when serving aliases, the connect or routing revision change", async () => {
  const snap = fixture("serving");
  const o = await openPage("/app.html", { replies: { status: { value: snap } } });
  const { page } = o;
  await page.getByRole("heading", { name: "Your models" }).waitFor();
  await waitForCalls(page, "tools", 1);
  const count = async () => (await calls(page, "tools")).length;
  const before = await count();
  const progressed = structuredClone(snap);
  progressed.models[1].progress.pct = 43;
  await emit(page, "status", progressed);
  await page.getByText("Downloading 43%").waitFor();
  assert.equal(await count(), before, "a progress change fetches nothing");
  const stopped = structuredClone(progressed);
  stopped.models[0].serving = false;
  await emit(page, "status", stopped);
  await waitForCalls(page, "tools", before + 1);
  await emit(page, "status", { ...stopped, connect_revision: 4 });
  await waitForCalls(page, "tools", before + 2);
  await emit(page, "status", { ...stopped, connect_revision: 4, routing: { ...stopped.routing, revision: "r8" } });
  await waitForCalls(page, "tools", before + 3);
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await waitForCalls(page, "tools", before + 4);
  await finish(o);
});

test("Update now waits for the outcome, busy meanwhile, and tells it in the banner with its Details", async () => {
  const cases = [
    { name: "staged", reply: { value: updateAnswers.updated }, said: updateAnswers.updated.sentence, restarts: true },
    { name: "latest", reply: { value: updateAnswers.latest }, said: updateAnswers.latest.sentence },
    { name: "failed", reply: { value: updateAnswers.failed }, said: updateAnswers.failed.sentence, exact: updateAnswers.failed.details },
    { name: "agent not asked", reply: { error: "channel closed" }, said: "Couldn't ask Vurn for the update; try again in a moment.", exact: "channel closed", query: "theme=dark" },
  ];
  for (const c of cases) {
    const o = await openPage("/app.html", {
      clock: Date.UTC(2026, 0, 1),
      query: c.query,
      replies: { status: { value: fixture("serving") }, apply_update: { pending: true } },
    });
    const { page } = o;
    const banner = page.locator(".banner").filter({ hasText: "Tessaryn Vurn 2.6.0 is available" });
    await banner.waitFor();
    // The page's clock stands still from here, so the waits only move when the test moves them,
    // however long a slow machine takes between the steps.
    await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 5));
    await page.getByRole("button", { name: "Update now" }).click();
    const updating = page.getByRole("button", { name: "Updating…" });
    await updating.waitFor();
    // The agent's answer is waited for as long as the tray waits: the page sets no shorter limit.
    await waitForPending(page, "apply_update");
    await page.clock.fastForward(14 * 60_000);
    assert.equal(await updating.isDisabled(), true, c.name);
    await settle(page, "apply_update", c.reply);
    const told = banner.locator(".update-told");
    await told.getByText(c.said, { exact: true }).waitFor();
    const select = (el) => getComputedStyle(el).userSelect || getComputedStyle(el).webkitUserSelect;
    assert.equal(await told.locator("p").first().evaluate(select), "text", c.name);
    if (c.exact) {
      assert.equal(await told.getByText(c.exact).isVisible(), false, `${c.name}: the exact text waits behind Details`);
      await told.getByText("Details", { exact: true }).click();
      await told.getByText(c.exact).waitFor();
      assert.equal(await told.locator(".problem-detail").evaluate(select), "text", c.name);
      assert.equal(await told.locator("p.error").count(), 1, c.name);
    } else {
      assert.equal(await told.getByText("Details").count(), 0, c.name);
    }
    if (c.restarts) {
      // Staged: the restart takes the page away; until then the button stays busy.
      await page.clock.fastForward(59_000);
      assert.equal(await updating.isDisabled(), true, c.name);
      await page.clock.fastForward(1_500);
    }
    await page.getByRole("button", { name: "Update now" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Update now" }).isDisabled(), false, c.name);
    assert.equal(await page.locator(".notice").isVisible(), false, `${c.name}: told in the banner, not a notice`);
    if (c.exact) await screenshot(page, `preferences-update-${c.query ? "unasked-dark" : "failed"}`);
    await finish(o);
  }
});

test("once told, the banner stays when the offer goes; clicking again asks again and clears the old line", async () => {
  const o = await openPage("/app.html", {
    replies: {
      status: { value: fixture("serving") },
      apply_update: [{ value: updateAnswers.latest }, { pending: true }],
    },
  });
  const { page } = o;
  await page.getByRole("button", { name: "Update now" }).click();
  await page.getByText(updateAnswers.latest.sentence).waitFor();
  await page.getByRole("button", { name: "Update now" }).click();
  await page.getByRole("button", { name: "Updating…" }).waitFor();
  assert.equal(await page.getByText(updateAnswers.latest.sentence).count(), 0, "the earlier outcome goes");
  await settle(page, "apply_update", { value: updateAnswers.latest });
  await page.getByText(updateAnswers.latest.sentence).waitFor();
  assert.equal((await calls(page, "apply_update")).length, 2);
  await emit(page, "status", { ...fixture("serving"), update_available: null });
  const banner = page.locator(".banner").filter({ hasText: updateAnswers.latest.sentence });
  await banner.getByRole("heading", { name: "Tessaryn Vurn update" }).waitFor();
  assert.equal(await banner.getByRole("button").count(), 0, "nothing left to update to");
  await finish(o);
});

test("first states in both themes, and the narrow window", async () => {
  for (const [scheme, query, width, name] of [
    ["light", "", 900, "preferences-models-light"],
    ["light", "theme=dark", 900, "preferences-models-dark"],
    ["light", "", 700, "preferences-models-narrow-light"],
  ]) {
    const o = await openPage("/app.html", {
      colorScheme: scheme,
      query,
      viewport: { width, height: 800 },
      replies: { status: { value: fixture("serving") } },
    });
    await o.page.getByRole("heading", { name: "Your models" }).waitFor();
    await screenshot(o.page, name);
    await finish(o);
  }
});
