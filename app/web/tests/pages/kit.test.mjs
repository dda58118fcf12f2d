// The shared kit in Chromium: theme following, the product mark, notices, the busy-key guard, the
// confirmation dialog and the status subscription.
import assert from "node:assert/strict";
import { before } from "node:test";
import { finish, openPage, test } from "../support/page_test.mjs";
import { buildProbe } from "../support/probe.mjs";

before(buildProbe);

const markFill = (page) =>
  page.evaluate(() => decodeURIComponent(document.querySelector(".brand img").src).match(/fill="([^"]+)"/)[1]);
const token = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

test("the address's theme wins over the desktop's; other values follow the desktop", async () => {
  for (const [query, scheme, dark] of [
    ["theme=dark", "light", true],
    ["theme=light", "dark", false],
    ["theme=sepia", "dark", true],
    ["theme=sepia", "light", false],
    ["", "dark", true],
  ]) {
    const o = await openPage("/probe/kit.html", { query, colorScheme: scheme });
    await o.page.locator(".brand img").waitFor();
    assert.equal(await markFill(o.page), dark ? "#FAFAFA" : "#0A0A0A", `${query} on ${scheme}`);
    assert.equal(await token(o.page, "--paper"), dark ? "#1c1d20" : "#fafafa", `${query} on ${scheme}`);
    assert.equal(await token(o.page, "--accent"), "#f92e7f");
    const attr = await o.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    assert.equal(attr, query === "theme=dark" ? "dark" : query === "theme=light" ? "light" : null);
    await finish(o);
  }
});

test("removing a light theme on a dark desktop switches the mark at once", async () => {
  const o = await openPage("/probe/kit.html", { query: "theme=light", colorScheme: "dark" });
  await o.page.locator(".brand img").waitFor();
  assert.equal(await markFill(o.page), "#0A0A0A");
  await o.page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
  await o.page.waitForFunction(() => decodeURIComponent(document.querySelector(".brand img").src).includes("#FAFAFA"));
  assert.equal(await token(o.page, "--ink"), "#f4f4f5");
  await o.page.evaluate(() => {
    document.documentElement.dataset.theme = "light";
  });
  await o.page.waitForFunction(() => decodeURIComponent(document.querySelector(".brand img").src).includes("#0A0A0A"));
  assert.equal(await token(o.page, "--ink"), "#0a0a0a");
  await finish(o);
});

test("a second notice replaces the first at once and stays 4500 ms from its own call", async () => {
  const o = await openPage("/probe/kit.html", { clock: Date.UTC(2026, 0, 1) });
  const { page } = o;
  await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 1));
  const notice = page.getByRole("status");
  await page.evaluate(() => window.__kit.notify("first"));
  await assert.doesNotReject(notice.filter({ hasText: "first" }).waitFor());
  await page.clock.runFor(3000);
  await page.evaluate(() => window.__kit.notify("second"));
  await notice.filter({ hasText: "second" }).waitFor();
  await page.clock.runFor(4499);
  assert.equal(await notice.textContent(), "second");
  assert.equal(await notice.isVisible(), true);
  await page.clock.runFor(1);
  await notice.waitFor({ state: "hidden" });
  await finish(o);
});

test("a busy key runs its action once; the second call returns at once", async () => {
  const o = await openPage("/probe/kit.html");
  const result = await o.page.evaluate(async () => {
    const { busy, withBusyKey } = window.__kit;
    let runs = 0;
    let release;
    const first = withBusyKey(busy, "k", () => {
      runs++;
      return new Promise((r) => (release = r));
    });
    let secondDone = false;
    await withBusyKey(busy, "k", async () => runs++).then(() => (secondDone = true));
    const busyDuring = busy.has("k");
    release();
    await first;
    const busyAfter = busy.has("k");
    const failing = withBusyKey(
      busy,
      "k",
      () => Promise.reject("boom"),
      async () => {},
    ).catch((e) => `${e}:${busy.has("k")}`);
    return { runs, secondDone, busyDuring, busyAfter, failed: await failing };
  });
  assert.deepEqual(result, { runs: 1, secondDone: true, busyDuring: true, busyAfter: false, failed: "boom:false" });
  await finish(o);
});

test("the dialog takes the focus on Cancel, closes before a dangerous action runs, and Escape drops it", async () => {
  const o = await openPage("/probe/kit.html");
  const { page } = o;
  await page.evaluate(() => {
    window.__kit.ask({
      title: "Remove this model?",
      copy: "It goes.",
      action: "Remove download",
      danger: true,
      run: () => {
        window.__kit.errorLog.push(document.querySelector("dialog").open ? "open" : "closed");
        return Promise.reject("nope").catch((e) => window.__kit.notify(`Couldn't remove it: ${e}`));
      },
    });
  });
  const dialog = page.getByRole("dialog", { name: "Remove this model?" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  assert.equal(await dialog.getAttribute("aria-describedby"), "dialog-copy");
  assert.match(await dialog.getByRole("button", { name: "Remove download" }).getAttribute("class"), /danger-action/);
  await dialog.getByRole("button", { name: "Remove download" }).click();
  await page.getByRole("status").filter({ hasText: "Couldn't remove it: nope" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__kit.errorLog), ["closed"]);
  assert.equal(await dialog.isVisible(), false);

  await page.evaluate(() => window.__kit.ask({ title: "Q1", copy: "c", action: "Go", run: () => {} }));
  await page.getByRole("dialog", { name: "Q1" }).waitFor();
  assert.match(await page.getByRole("button", { name: "Go" }).getAttribute("class"), /primary/);
  await page.evaluate(() => window.__kit.ask({ title: "Q2", copy: "c", action: "Go", run: () => {} }));
  await page.getByRole("dialog", { name: "Q2" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "hidden" });
  // The question was dropped: asking again opens it afresh.
  await page.evaluate(() => window.__kit.ask({ title: "Q2", copy: "c", action: "Go", run: () => {} }));
  await page.getByRole("dialog", { name: "Q2" }).waitFor();
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("dialog").waitFor({ state: "hidden" });
  await finish(o);
});

test("stopping the status subscription before the listener exists still removes it", async () => {
  const o = await openPage("/probe/kit.html", { holdListen: true });
  const { page } = o;
  await page.evaluate(() => {
    window.__kit.stop = window.__kit.onStatus((s) => window.__kit.seen.push(s));
    window.__kit.stop();
  });
  await page.waitForFunction(() => window.__fake.heldListenCount() === 1);
  await page.evaluate(() => window.__fake.releaseListens());
  await page.waitForFunction(() => window.__fake.listenerCount("status") === 0 && window.__fake.calls.length >= 1);
  await page.waitForTimeout(50);
  assert.equal(await page.evaluate(() => window.__fake.listenerCount("status")), 0);
  assert.deepEqual(await page.evaluate(() => window.__kit.seen), [], "a stopped subscription hands nothing on");
  // A live subscription gets the reply and the events, in the order they arrive.
  await page.evaluate(() => window.__kit.onStatus((s) => window.__kit.seen.push(s.phase)));
  await page.waitForFunction(() => window.__fake.heldListenCount() === 1);
  await page.evaluate(() => window.__fake.releaseListens());
  await page.waitForFunction(() => window.__fake.listenerCount("status") === 1 && window.__kit.seen.length === 1);
  await page.evaluate(() => window.__fake.emit("status", { phase: "serving" }));
  assert.deepEqual(await page.evaluate(() => window.__kit.seen), ["idle", "serving"]);
  await finish(o);
});

test("the policy served with the pages refuses inline styles and scripts, and the harness sees it", async () => {
  const o = await openPage("/app.html");
  const { page } = o;
  await page.getByText("Your models").or(page.getByText("Starting…")).first().waitFor();
  await page.evaluate(() => {
    document.body.setAttribute("style", "color: red");
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.head.append(s);
  });
  await page.waitForFunction(() => window.__fake.violations.length >= 2);
  assert.deepEqual(await page.evaluate(() => window.__fake.violations), ["style-src-attr inline", "script-src-elem inline"]);
  assert.equal(await page.evaluate(() => window.__inline), undefined);
  // The CSSOM stays open to the pages, which is how they set their run-time styles.
  await page.evaluate(() => document.body.style.setProperty("--fill", "50%"));
  assert.equal((await page.evaluate(() => window.__fake.violations)).length, 2);
  await page.close();
  await o.context.close();
});
