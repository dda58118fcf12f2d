// The Settings tab in Chromium.
import assert from "node:assert/strict";
import { calls, finish, fixture, openPage, screenshot, settle, snapshotWith, updateAnswers, waitForCalls, waitForPending, test } from "../support/page_test.mjs";


async function openSettings(snapshot, replies = {}, opts = {}) {
  const o = await openPage("/app.html", { replies: { status: { value: snapshot }, ...replies }, ...opts });
  await o.page.getByRole("navigation").getByRole("button", { name: "Settings" }).click();
  await o.page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
  return o;
}
const details = async (page) => {
  await page.getByText("Device details").click();
  return (await page.locator("details").first().innerText()).replace(/\n+/g, "\n");
};

test("an unregistered computer shows only the line and Open Brennix", async () => {
  const o = await openSettings(fixture("needs_setup"));
  const text = await details(o.page);
  assert.equal(text, "Device details\nThis computer isn't registered yet.\nOpen Brennix");
  await finish(o);
});

test("device details: name, id, version with channel, addresses, GPUs, health", async () => {
  const snap = fixture("serving");
  snap.gpus = [
    { device: "CUDA0", name: "RTX 4070", total_bytes: 12884901888, free_bytes: 8589934592 },
    { device: "CUDA1", name: "RTX 3060", total_bytes: 12884901888, free_bytes: 500000000 },
  ];
  snap.health = {
    verdict: "warnings",
    conditions: ["only 12 MB free on the disk Vurn uses"],
    recent: Array.from({ length: 7 }, (_, i) => ({ at: 1, severity: i === 0 ? "error" : "warning", message: `problem ${i}`, count: i === 0 ? 3 : 1 })),
  };
  const o = await openSettings(snap, {}, { permissions: ["clipboard-read", "clipboard-write"] });
  const { page } = o;
  const text = await details(page);
  assert.match(text, /Name\nStudio/);
  assert.match(text, /Device ID\na1b2c3d4Copy/);
  await page.getByRole("button", { name: "Copy the device ID" }).waitFor();
  assert.match(text, /Version\n2\.5\.3 · Desktop · Alpha Update to 2\.6\.0/);
  assert.match(text, /Brennix\nConnected/);
  assert.match(text, /Local address\nhttp:\/\/localhost:8100\/v1/);
  assert.match(text, /Network address\nhttp:\/\/192\.168\.1\.20:8100\/v1/);
  assert.match(text, /GPU\nRTX 4070, 8\.6 GB free; RTX 3060, 500\.0 MB free/);
  assert.match(text, /Health\nWarnings\nonly 12 MB free on the disk Vurn uses\nproblem 0 \(3 times\)\nproblem 1\nproblem 2\nproblem 3\nproblem 4\nOpen Brennix$/);
  const warn = await page.locator("dd.warn").evaluate((e) => getComputedStyle(e).color);
  assert.equal(warn, "rgb(134, 83, 32)", "Warnings take --warn");
  await page.getByRole("button", { name: "Copy the device ID" }).click();
  await page.locator(".notice").filter({ hasText: "Device ID copied" }).waitFor();
  await screenshot(page, "preferences-settings-details-light");
  await finish(o);
});

test("health problems read as sentences; each log line is behind its Details, selectable", async () => {
  const snap = fixture("serving");
  const line = 'download failed pipeline_id="p1" error="artifact store: http: Connection refused (os error 111)"';
  snap.health = {
    verdict: "errors",
    conditions: [],
    recent: [{ at: 1, severity: "error", message: line, summary: "Can't reach the model store; Vurn tries again in a minute.", count: 2 }],
  };
  const o = await openSettings(snap);
  const { page } = o;
  const text = await details(page);
  assert.match(text, /Health\nProblems\nCan't reach the model store; Vurn tries again in a minute\. \(2 times\)\nDetails\nOpen Brennix$/);
  assert.equal(text.includes("error="), false, "no log fields before Details opens");
  await page.locator(".health-list").getByText("Details").click();
  const exact = page.locator(".health-list .problem-detail");
  await exact.getByText(line).waitFor();
  assert.equal(await exact.evaluate((e) => getComputedStyle(e).userSelect || getComputedStyle(e).webkitUserSelect), "text");
  await finish(o);
});

// The agent's recent problems as the issue met them: the same sentence from two log lines in a
// row, two sentences alternating over five, and one that a condition says already: one line each.
test("health says each condition once", async () => {
  const snap = fixture("serving");
  const store = "Can't reach the model store; Vurn tries again in a minute.";
  const load = "The model didn't load. Details has the engine's reason.";
  const problem = (message, summary, count = 1, severity = "warning") => ({ at: 1, severity, message, summary, count });
  snap.health = {
    verdict: "errors",
    conditions: ["the llm engine isn't running"],
    recent: [
      problem('download failed pipeline_id="p1" error="artifact store: Connection refused"', store),
      problem('refresh failed error="artifact store: timed out"', store, 2),
      problem('model failed to load model="p1" error="bad file"', load, 1, "error"),
      problem('download failed pipeline_id="p1" error="artifact store: Connection refused"', store),
      problem('model failed to load model="p1" error="bad file"', load),
      problem('engine exited error="the llm engine isn\'t running"', "The llm engine isn't running."),
    ],
  };
  const o = await openSettings(snap);
  const { page } = o;
  const text = await details(page);
  assert.match(
    text,
    /Health\nProblems\nthe llm engine isn't running\nCan't reach the model store; Vurn tries again in a minute\. \(4 times\)\nDetails\nThe model didn't load\. Details has the engine's reason\. \(2 times\)\nDetails\nOpen Brennix$/,
  );
  assert.equal(await page.locator(".health-list .error").count(), 1, "the load's line keeps its error colour");
  await screenshot(page, "preferences-settings-health-once");
  await finish(o);
});

test("GPU rows: none listed, an empty list; a healthy verdict hides old problems; headless as it is", async () => {
  const base = fixture("serving");
  const { gpus, ...noGpus } = base;
  void gpus;
  const o = await openSettings({ ...noGpus, edition: "headless", health: { verdict: "healthy", conditions: [], recent: [{ at: 1, message: "old", count: 2, severity: "error" }] } });
  const text = await details(o.page);
  assert.doesNotMatch(text, /\nGPU\n/);
  assert.match(text, /Health\nNo problems\nOpen Brennix$/);
  assert.match(text, /2\.5\.3 · headless · Alpha/);
  await finish(o);
  const empty = await openSettings({ ...base, gpus: [] });
  assert.match(await details(empty.page), /GPU\nNone, models run on the CPU/);
  await finish(empty);
});

test("start at login: read, changed, put back on failure, unknown when it can't be read", async () => {
  const o = await openSettings(fixture("serving"), { run_at_login: { value: false }, set_run_at_login: { error: "systemctl exited with 1" } });
  const { page } = o;
  const box = page.getByRole("checkbox", { name: /Start at login/ });
  await page.waitForFunction(() => !document.querySelector(".settings-row input").disabled);
  assert.equal(await box.isChecked(), false);
  await box.click();
  await page.locator(".notice").filter({ hasText: "Couldn't change it: systemctl exited with 1" }).waitFor();
  assert.equal(await box.isChecked(), false);
  assert.deepEqual((await calls(page, "set_run_at_login")).map((c) => c.args), [{ enabled: true }]);
  await finish(o);

  const unknown = await openSettings(fixture("serving"), { run_at_login: { error: "Only the installed Tessaryn Vurn starts at login." } });
  await unknown.page.getByText("Only the installed Tessaryn Vurn starts at login.").waitFor();
  assert.equal(await unknown.page.getByRole("checkbox").isDisabled(), true);
  assert.equal(await unknown.page.getByRole("checkbox").isChecked(), false);
  await unknown.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await waitForCalls(unknown.page, "run_at_login", 2);
  await waitForCalls(unknown.page, "get_theme", 2);
  // Shown twice more before the reads answer: the later read's answers stay, in any order.
  const p = unknown.page;
  await p.evaluate(() => {
    window.__fake.setReply("run_at_login", { pending: true });
    window.__fake.setReply("get_theme", { pending: true });
    document.dispatchEvent(new Event("visibilitychange"));
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await waitForPending(p, "run_at_login", 2);
  await waitForPending(p, "get_theme", 2);
  await settle(p, "run_at_login", { value: true }, 1);
  await settle(p, "get_theme", { value: "light" }, 1);
  await p.waitForFunction(() => document.querySelector(".settings-row input").checked);
  await settle(p, "run_at_login", { error: "an older failure" }, 0);
  await settle(p, "get_theme", { value: "dark" }, 0);
  await p.waitForTimeout(50);
  assert.equal(await p.getByRole("checkbox").isChecked(), true);
  assert.equal(await p.getByRole("checkbox").isDisabled(), false);
  assert.equal(await p.getByText("an older failure").count(), 0);
  await p.getByRole("radiogroup", { name: "Appearance" }).getByRole("radio", { name: "Light", checked: true }).waitFor();
  await finish(unknown);
});

test("the theme: arrows wrap and move the focus; a failure puts the choice back", async () => {
  const o = await openSettings(fixture("serving"), { get_theme: { value: "dark" }, set_theme: [{ value: null }, { value: null }, { error: "disk full" }] });
  const { page } = o;
  const group = page.getByRole("radiogroup", { name: "Appearance" });
  await group.getByRole("radio", { name: "Dark", checked: true }).waitFor();
  assert.deepEqual(await group.getByRole("radio").evaluateAll((b) => b.map((x) => x.tabIndex)), [-1, -1, 0]);
  await group.getByRole("radio", { name: "Dark" }).focus();
  await page.keyboard.press("ArrowRight");
  await group.getByRole("radio", { name: "System", checked: true }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "System");
  await page.keyboard.press("ArrowLeft");
  await group.getByRole("radio", { name: "Dark", checked: true }).waitFor();
  assert.deepEqual((await calls(page, "set_theme")).map((c) => c.args.theme), ["system", "dark"]);
  await group.getByRole("radio", { name: "Light" }).click();
  await page.locator(".notice").filter({ hasText: "Couldn't change the appearance: disk full" }).waitFor();
  await group.getByRole("radio", { name: "Dark", checked: true }).waitFor();
  await finish(o);
});

test("update to: Updating… for 60 s after success, a failure frees it and is told under the version", async () => {
  const o = await openSettings(fixture("serving"), { apply_update: [{ value: updateAnswers.updated }, { pending: true }] }, { clock: Date.UTC(2026, 0, 1) });
  const { page } = o;
  await page.getByText("Device details").click();
  // The page's clock stands still from here, so the 60 s count only moves when the test moves it,
  // however long a slow machine takes between the steps.
  await page.clock.pauseAt(Date.UTC(2026, 0, 1, 0, 5));
  const version = page.locator("dd").filter({ hasText: "2.5.3" });
  await version.getByRole("button", { name: "Update to 2.6.0" }).click();
  const updating = version.getByRole("button", { name: "Updating…" });
  await updating.waitFor();
  // One update at a time: the banner's button is busy with it too.
  assert.equal(await page.locator(".banner").getByRole("button", { name: "Updating…" }).isDisabled(), true);
  await version.getByText(updateAnswers.updated.sentence).waitFor();
  await page.clock.fastForward(59_000);
  assert.equal(await updating.isDisabled(), true);
  await page.clock.fastForward(1_500);
  await version.getByRole("button", { name: "Update to 2.6.0" }).click();
  // Busy while the agent works on it, and the earlier outcome gone.
  await waitForPending(page, "apply_update");
  assert.equal(await updating.isDisabled(), true);
  assert.equal(await version.getByText(updateAnswers.updated.sentence).count(), 0);
  await settle(page, "apply_update", { value: updateAnswers.failed });
  await version.getByText(updateAnswers.failed.sentence).waitFor();
  await version.getByRole("button", { name: "Update to 2.6.0" }).waitFor();
  await version.getByText("Details", { exact: true }).click();
  await version.getByText(updateAnswers.failed.details).waitFor();
  assert.equal(await page.locator(".notice").isVisible(), false, "told under the version, not as a notice");
  // Only the button that asked shows it: the banner above says nothing of it.
  assert.equal(await page.locator(".banner .update-told").count(), 0);
  await screenshot(page, "settings-update-failed");
  await finish(o);
});

test("diagnostics, logs and the uninstall question", async () => {
  const o = await openSettings(fixture("serving"), { save_diagnostics: [{ value: "/tmp/d.txt" }, { error: "read-only file system" }], uninstall_device: { error: "systemd-run exited with 1" } });
  const { page } = o;
  await page.getByText("Logs and diagnostics").click();
  await page.getByRole("button", { name: "Open logs folder" }).click();
  await waitForCalls(page, "open_logs");
  await page.getByRole("button", { name: "Save diagnostics" }).click();
  await page.getByText("Saved to /tmp/d.txt").waitFor();
  await page.getByRole("button", { name: "Save diagnostics" }).click();
  const failed = page.getByText("Couldn't save diagnostics: read-only file system");
  await failed.waitFor();
  assert.match(await failed.getAttribute("class"), /error/);
  await page.getByText("Uninstall Tessaryn Vurn", { exact: true }).click();
  await page.getByRole("button", { name: "Uninstall Tessaryn Vurn…" }).click();
  const dialog = page.getByRole("dialog", { name: "Uninstall Tessaryn Vurn?" });
  assert.match(await dialog.locator("p").textContent(), /^This removes Tessaryn Vurn from this device and deregisters it from Brennix\./);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal((await calls(page, "uninstall_device")).length, 0);
  await page.getByRole("button", { name: "Uninstall Tessaryn Vurn…" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Uninstall Tessaryn Vurn" }).click();
  await page.locator(".notice").filter({ hasText: "Couldn't uninstall: systemd-run exited with 1" }).waitFor();
  await finish(o);
});
