// The connect prompt in Chromium against the fake bridge.
import assert from "node:assert/strict";
import {
  calls,
  emit,
  finish,
  openPage,
  screenshot,
  setReply,
  settle,
  waitForCalls,
  waitForPending,
  test,
} from "../support/page_test.mjs";


const view = (over = {}) => ({
  app: "claude",
  name: "Claude",
  monogram: "Cl",
  step: "invite",
  lasts: "always",
  dont_ask: false,
  reason: null,
  restart: null,
  host: null,
  session: true,
  ...over,
});
const BUBBLE = { width: 392, height: 624 };

async function openPrompt(v, opts = {}) {
  const o = await openPage("/connect-prompt.html", {
    viewport: BUBBLE,
    ...opts,
    replies: { prompt_view: { value: v }, ...(opts.replies ?? {}) },
  });
  if (v) await o.page.locator(".bubble").waitFor();
  return o;
}
const changeTo = async (page, v) => {
  await setReply(page, "prompt_view", { value: v });
  await emit(page, "prompt-changed", null);
  await page.getByRole("heading", { level: 1 }).filter({ hasText: /\S/ }).first().waitFor();
};
const buttons = (page) => page.locator(".prompt-actions button").allTextContents();
const heading = (page) => page.getByRole("heading", { level: 1 }).textContent();

test("the pointer: its position, the sides, and none without a side or a number", async () => {
  for (const [query, pointerLeft, padTop, padBottom] of [
    ["arrow=up&at=40", 17, 8, 16],
    ["arrow=up&at=352", 329, 8, 16],
    ["arrow=down", null, 16, 8],
    ["at=120", null, 16, 16],
    ["arrow=up&at=abc", null, 8, 16],
    ["arrow=sideways&at=200", null, 16, 16],
  ]) {
    const o = await openPrompt(view(), { query });
    const { page } = o;
    const pointer = page.locator(".pointer");
    if (pointerLeft === null) assert.equal(await pointer.count(), 0, query);
    else {
      const box = await page.locator(".bubble").boundingBox();
      const p = await pointer.evaluate((e) => e.offsetLeft);
      assert.equal(p, pointerLeft, query);
      assert.equal(await pointer.getAttribute("aria-hidden"), "true");
      assert.ok(box.x >= 15 && box.x <= 17, "the bubble stands in the 16 px padding");
    }
    const pad = await page.locator(".prompt-outer").evaluate((e) => [getComputedStyle(e).paddingTop, getComputedStyle(e).paddingBottom]);
    assert.deepEqual(pad, [`${padTop}px`, `${padBottom}px`], query);
    if (query === "arrow=down") {
      const box = await page.locator(".bubble").boundingBox();
      assert.equal(Math.round(box.y + box.height), BUBBLE.height - 8, "the bubble sits at the window's lower edge");
    }
    await finish(o);
  }
});

test("no prompt shows nothing and fits nothing; the first view is fitted at once", async () => {
  const o = await openPrompt(null);
  const { page } = o;
  await waitForCalls(page, "prompt_view");
  await page.waitForTimeout(100);
  assert.equal(await page.locator(".bubble").count(), 0);
  assert.equal((await calls(page, "bubble_fit")).length, 0);
  await changeTo(page, view());
  const fits = await waitForCalls(page, "bubble_fit");
  const height = Math.ceil((await page.locator(".bubble").boundingBox()).height);
  await page.waitForFunction((h) => window.__fake.calls.filter((c) => c.cmd === "bubble_fit").at(-1).args.height === h, height);
  assert.ok(fits.every((c) => Number.isInteger(c.args.height)));
  await finish(o);
});

test("a change to the card reaches the shell in the next frame even while its resize is not reported", async () => {
  // WebKit can hold back the rendering update that reports a resize, for seconds: here the page's
  // ResizeObserver never calls back at all.
  const first = await openPrompt(view());
  await first.context.addInitScript(() => {
    window.ResizeObserver = class {
      observe() {}
      unobserve() {}
      disconnect() {}
    };
  });
  const o = await openPrompt(view(), { context: first.context });
  const { page } = o;
  await waitForCalls(page, "bubble_fit");
  const lastFit = (h) => window.__fake.calls.filter((c) => c.cmd === "bubble_fit").at(-1).args.height === h;
  const heights = [];
  for (const tall of ["480px", ""]) {
    await page.evaluate((t) => {
      document.querySelector(".bubble-content").style.minHeight = t;
    }, tall);
    const height = Math.ceil((await page.locator(".bubble").boundingBox()).height);
    await page.waitForFunction(lastFit, height);
    heights.push(height);
  }
  assert.ok(heights[0] > 480 && heights[1] < heights[0], `the card grew and shrank again: ${heights}`);
  await finish(o);
  await finish(first);
});

test("the invite: a split button with its menu, or a single Always connect without the session way", async () => {
  const o = await openPrompt(view());
  const { page } = o;
  assert.equal(await heading(page), "Connect Claude to Tessaryn?");
  assert.equal(await page.locator(".logo-tile").textContent(), "Cl");
  const more = page.getByRole("button", { name: "Other ways to connect" });
  assert.equal(await more.getAttribute("aria-expanded"), "false");
  assert.equal(await more.getAttribute("aria-haspopup"), "menu");
  await more.click();
  const item = page.getByRole("menuitem", { name: /Connect for this session/ });
  await item.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "menuitem");
  assert.match(await item.innerText(), /Only for this Claude session/);
  await page.keyboard.press("Escape");
  await item.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Other ways to connect");
  assert.equal((await calls(page, "prompt_close")).length, 0, "Escape with the menu open only closes it");
  await screenshot(page, "prompt-invite-light");
  await finish(o);

  const single = await openPrompt(view({ app: "opencode", name: "OpenCode", session: false }));
  assert.deepEqual(await buttons(single.page), ["Not now", "Always connect"]);
  assert.equal(await single.page.getByRole("button", { name: "Other ways to connect" }).count(), 0);
  await finish(single);
});

test("Codex inside ChatGPT is named so, in the heading, the label and the restart texts", async () => {
  const o = await openPrompt(view({ app: "codex", name: "Codex", host: "ChatGPT" }));
  const { page } = o;
  assert.equal(await heading(page), "Connect Codex in ChatGPT to Tessaryn?");
  await page.getByRole("region", { name: "Connect Codex in ChatGPT to Tessaryn" }).waitFor();
  await page.getByText("This also changes the settings the Codex CLI uses.").waitFor();
  await changeTo(page, view({ app: "codex", name: "Codex", host: "ChatGPT", step: "restart_needed" }));
  await page.getByText("To connect, Vurn needs to save new settings. Save your work, then restart ChatGPT after continuing.").waitFor();
  assert.deepEqual(await buttons(page), ["Back", "Save connection"]);
  await finish(o);
});

test("don't ask: the first view sets it, a later view of the same app leaves it, another app resets it", async () => {
  const o = await openPrompt(view({ dont_ask: true }));
  const { page } = o;
  const box = page.getByRole("checkbox", { name: "Don't ask again for Claude" });
  assert.equal(await box.isChecked(), true);
  await box.uncheck();
  await changeTo(page, view({ dont_ask: true }));
  await page.waitForTimeout(50);
  assert.equal(await box.isChecked(), false);
  await changeTo(page, view({ app: "codex", name: "Codex", dont_ask: true }));
  assert.equal(await page.getByRole("checkbox", { name: "Don't ask again for Codex" }).isChecked(), true);
  await page.getByRole("checkbox").uncheck();
  await page.keyboard.press("Escape");
  await waitForCalls(page, "prompt_close");
  assert.deepEqual((await calls(page, "prompt_close"))[0].args, { dontAsk: false });
  await finish(o);
});

test("Always connect is guarded while the attempt runs; Not now carries the tick", async () => {
  const o = await openPrompt(view(), { replies: { prompt_connect: { pending: true } } });
  const { page } = o;
  await page.getByRole("checkbox").check();
  await page.getByRole("button", { name: "Always connect" }).click();
  await waitForPending(page, "prompt_connect");
  await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Always connect").click());
  await page.evaluate(() => document.querySelector("[aria-label='Other ways to connect']").click());
  assert.equal((await calls(page, "prompt_connect")).length, 1);
  assert.deepEqual((await calls(page, "prompt_connect"))[0].args, { lasts: "always", dontAsk: true });
  assert.equal(await page.getByRole("button", { name: "Not now" }).isDisabled(), true);
  await settle(page, "prompt_connect", { error: "no connection prompt" });
  await page.getByRole("button", { name: "Not now" }).click();
  await waitForCalls(page, "prompt_not_now");
  assert.deepEqual((await calls(page, "prompt_not_now"))[0].args, { dontAsk: true });
  await finish(o);
});

test("the session way, a menu closed by the next step, and Retry with the same lasts", async () => {
  const o = await openPrompt(view(), { replies: { prompt_connect: { value: null } } });
  const { page } = o;
  await page.getByRole("button", { name: "Other ways to connect" }).click();
  await page.getByRole("menuitem").click();
  await waitForCalls(page, "prompt_connect");
  assert.deepEqual((await calls(page, "prompt_connect"))[0].args, { lasts: "session", dontAsk: false });
  assert.equal(await page.getByRole("menu").count(), 1, "the menu stays until the step moves on");
  await changeTo(page, view({ step: "connecting", lasts: "session" }));
  assert.equal(await page.getByRole("menu").count(), 0);
  await page.getByRole("progressbar", { name: "Connecting" }).waitFor();
  await changeTo(page, view({ step: "failed", lasts: "session", reason: "" }));
  assert.equal(await page.locator(".context").count(), 1, "an empty reason shows no second line");
  assert.equal(await page.locator(".context").textContent(), "This session only · Not connected");
  await page.getByRole("button", { name: "Retry" }).click();
  await waitForCalls(page, "prompt_connect", 2);
  assert.deepEqual((await calls(page, "prompt_connect"))[1].args, { lasts: "session", dontAsk: false });
  await finish(o);
});

test("out-of-order views: only the latest request's answer is shown", async () => {
  const o = await openPrompt(view());
  const { page } = o;
  await setReply(page, "prompt_view", { pending: true });
  await emit(page, "prompt-changed", null);
  await emit(page, "prompt-changed", null);
  await waitForPending(page, "prompt_view", 2);
  await settle(page, "prompt_view", { value: view({ step: "connected" }) }, 1);
  await page.getByRole("heading", { name: "Claude is connected" }).waitFor();
  await settle(page, "prompt_view", { value: view({ step: "connecting" }) }, 0);
  await page.waitForTimeout(50);
  assert.equal(await heading(page), "Claude is connected");
  await finish(o);
});

test("Open Vurn stores models from no_setup and apps elsewhere, then closes the prompt", async () => {
  for (const [step, tab, label] of [
    ["no_setup", "models", "Open Vurn"],
    ["connected", "apps", "Open Vurn"],
    ["session_unavailable", "apps", "Open Vurn"],
  ]) {
    const o = await openPrompt(view({ step }));
    const { page } = o;
    await page.getByRole("button", { name: label }).click();
    await waitForCalls(page, "prompt_close");
    assert.equal(await page.evaluate(() => localStorage.getItem("tessaryn.openTab")), tab, step);
    assert.equal((await calls(page, "open_preferences")).length, 1);
    await finish(o);
  }
});

test("waiting for a restart: three buttons with the app to restart, two without", async () => {
  const o = await openPrompt(view({ app: "codex", name: "Codex", host: "ChatGPT", step: "waiting_restart", restart: "ChatGPT", reason: "ChatGPT closed with the connection saved, but didn't open again. Open it yourself." }));
  const { page } = o;
  assert.equal(await heading(page), "Restart ChatGPT to finish");
  assert.deepEqual(await buttons(page), ["Close", "Check again", "Restart now"]);
  assert.equal(await page.locator(".context").count(), 2);
  await finish(o);
  const plain = await openPrompt(view({ app: "codex", name: "Codex", step: "waiting_restart" }));
  assert.equal(await heading(plain.page), "Restart Codex to finish");
  assert.deepEqual(await buttons(plain.page), ["Check again", "Close"]);
  await plain.page.getByRole("button", { name: "Check again" }).click();
  await waitForCalls(plain.page, "prompt_check");
  await finish(plain);
});

test("every step's texts, tone and buttons; an unknown step reads as needs attention", async () => {
  const cases = [
    ["connecting", "Connecting Claude…", "Always connect", ["Open Vurn", "Close"]],
    ["connected", "Claude is connected", "Always connect", ["Open Vurn", "Done"]],
    ["settings_saved", "Settings saved", "Always connect", ["Open Vurn", "Done"]],
    ["failed", "Couldn't connect Claude", "Always connect · Not connected", ["Open Vurn", "Retry"]],
    ["restarting", "Restarting Claude…", "Always connect · Restarting", ["Close"]],
    ["no_setup", "Finish setting up Vurn", "Not connected", ["Close", "Open Vurn"]],
    ["session_unavailable", "Temporary connection unavailable", "This session only · Not connected", ["Back", "Open Vurn"]],
    ["needs_attention", "Connection needs attention", "Connection status unknown", ["Close", "Open Vurn"]],
    ["something_new", "Connection needs attention", "Connection status unknown", ["Close", "Open Vurn"]],
  ];
  const o = await openPrompt(view({ app: "someapp", name: "Some App", monogram: null }));
  const { page } = o;
  assert.equal(await page.locator(".logo-mark img").count(), 1, "an app without a tile shows the product mark");
  for (const [step, title, context, row] of cases) {
    await changeTo(page, view({ step, name: "Claude" }));
    await page.getByRole("heading", { name: title }).waitFor();
    assert.equal(await page.locator(".context").first().textContent(), context, step);
    assert.deepEqual(await buttons(page), row, step);
    const last = page.locator(".prompt-actions button").last();
    assert.match(await last.getAttribute("class"), /primary/, step);
  }
  const tone = await page.locator(".context").evaluate((e) => getComputedStyle(e).color);
  assert.equal(tone, "rgb(169, 44, 57)", "needs attention takes --bad");
  await finish(o);
});

test("screenshots of the prompt's steps in both themes", async () => {
  for (const scheme of ["light", "dark"]) {
    for (const step of ["invite", "connecting", "connected", "waiting_restart", "failed"]) {
      const o = await openPrompt(view({ step, app: "codex", name: "Codex", restart: step === "waiting_restart" ? "ChatGPT" : null, reason: step === "failed" ? "the config file is read-only" : null }), {
        query: "arrow=down&at=300",
        colorScheme: scheme,
      });
      await screenshot(o.page, `prompt-${step}-${scheme}`);
      await finish(o);
    }
  }
});
