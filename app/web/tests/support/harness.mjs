// Runs the built pages in headless Chromium (Debian's, driven by playwright-core) on one https test
// origin, served from the build folder with the policy header the shell sends, and with the fake
// bridge in place of the shell's. Every page records policy violations and page errors; `finish`
// fails the test on any.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statfsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { chromiumBinary } from "./chromium.mjs";
import { webDir } from "./paths.mjs";

export { webDir };
const here = dirname(fileURLToPath(import.meta.url));
export const ORIGIN = "https://pages.tessaryn.test";

export const distDir = resolve(process.env.VURN_WEB_DIST ?? join(webDir, "../../build/ui/dist"));
export const manifest = JSON.parse(readFileSync(join(dirname(distDir), "pages-manifest.json"), "utf8"));
export const screenshotDir = resolve(process.env.VURN_WEB_SCREENSHOTS ?? join(dirname(distDir), "screenshots"));
const fakeBridgeSource = readFileSync(join(here, "fake_bridge.js"), "utf8");

/** Extra folders served under a path prefix (the kit's probe page). */
const extraRoots = new Map();
export function serveFolder(prefix, dir) {
  extraRoots.set(prefix, dir);
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
  ".json": "application/json",
};


/**
 * Debian's Chromium, headless, with no sandbox (the tests run as any user), no GPU and nothing of
 * its own on the network; playwright-core gives each launch a fresh profile folder of its own and
 * never downloads a browser. Shared memory stays in /dev/shm where it has room (a container's small
 * one would crash the renderers): the files in /tmp cost every page and every frame more work.
 */
export async function launch() {
  const executablePath = chromiumBinary();
  if (!executablePath) throw new Error("Debian's chromium is not installed (scripts/deps installs it)");
  const shm = roomyShm();
  // Chromium keeps its crash reports and caches under the home folder whatever the profile: it
  // gets a home of its own, taken away once it has ended, so that a test run leaves nothing in
  // the home of the person who ran it.
  const home = mkdtempSync(join(tmpdir(), "vurn-chromium-home-"));
  const env = { ...process.env, HOME: home };
  for (const name of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"]) delete env[name];
  let browser;
  try {
    browser = await launchIn(executablePath, shm, env);
  } catch (error) {
    rmSync(home, { recursive: true, force: true });
    throw error;
  }
  browser.on("disconnected", () => rmSync(home, { recursive: true, force: true }));
  return browser;
}

function launchIn(executablePath, shm, env) {
  return chromium.launch({
    env,
    executablePath,
    headless: true,
    chromiumSandbox: false,
    ignoreDefaultArgs: shm ? ["--disable-dev-shm-usage"] : [],
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      ...(shm ? [] : ["--disable-dev-shm-usage"]),
    ],
  });
}

function roomyShm() {
  try {
    const s = statfsSync("/dev/shm");
    return s.bavail * s.bsize >= 2 ** 30;
  } catch {
    return false;
  }
}

/**
 * The served files, each read once per test program: the pages and their bundles don't change
 * while the tests run, and every case loads the same few. A missing file is remembered as null.
 */
const served = new Map();
function servedFile(file) {
  if (!served.has(file)) served.set(file, existsSync(file) ? readFileSync(file) : null);
  return served.get(file);
}

function fileFor(pathname) {
  for (const [prefix, dir] of extraRoots) {
    if (pathname.startsWith(prefix)) return join(dir, pathname.slice(prefix.length));
  }
  return join(distDir, pathname);
}

/** The commands' answers when a test gives none, as the shell answers them with nothing to report. */
export function defaultReplies() {
  return {
    status: { value: fixture("registered") },
    setup_opened: { value: null },
    setup_path_selected: { value: null },
    setup_left: { value: null },
    open_verification: { value: null },
    open_control: { value: null },
    open_control_routing: { value: null },
    open_setup: { value: null },
    open_preferences: { value: null },
    open_logs: { value: null },
    finish_setup: { value: null },
    catalog: { value: [] },
    tools: { value: [] },
    get_theme: { value: "system" },
    set_theme: { value: null },
    run_at_login: { value: true },
    set_run_at_login: { value: null },
    prompt_view: { value: null },
    prompt_close: { value: null },
    prompt_not_now: { value: null },
    prompt_back: { value: null },
    prompt_check: { value: null },
    bubble_fit: { value: null },
    request_deploy: { value: null },
    cancel_download: { value: null },
    set_serving: { value: null },
    remove_model: { value: null },
    set_model_settings: { value: null },
    apply_update: { value: updateAnswers.updated },
    uninstall_device: { value: null },
    cancel_pending_tool: { value: null },
    invitations_on: { value: null },
    save_diagnostics: { value: "/home/u/.local/share/tessaryn/logs/diagnostics/tessaryn-diagnostics-1767268800.txt" },
  };
}

/** What the shell answers the pages' update with (as the tray's notice says it), by outcome. */
const updateTitle = "Tessaryn Vurn update";
export const updateAnswers = {
  updated: { outcome: "updated", title: updateTitle, sentence: "Updated to 2.6.0; Tessaryn Vurn restarts now.", details: "" },
  latest: { outcome: "latest", title: updateTitle, sentence: "No update is available; this is the latest version.", details: "" },
  failed: {
    outcome: "failed",
    title: updateTitle,
    sentence:
      "Update to 2.6.0 failed: checksum mismatch; the download doesn't match the release's published checksum, so nothing was changed.",
    details: "checksum mismatch: expected 0a1b, got 9f8e",
  },
};

export function fixture(name) {
  return JSON.parse(readFileSync(join(here, "../fixtures/status", `${name}.json`), "utf8"));
}

/**
 * Opens `path` (with `query`) in a fresh context. Options: replies (merged over the defaults),
 * viewport, colorScheme, clock (a start time: the page's timers then run on Playwright's clock),
 * permissions, holdListen, context (an existing context, for a second window).
 */
export async function openPage(browser, path, opts = {}) {
  let context = opts.context;
  if (!context) {
    context = await browser.newContext({
      viewport: opts.viewport ?? { width: 900, height: 700 },
      colorScheme: opts.colorScheme ?? "light",
      reducedMotion: "reduce",
      locale: "en-GB",
      timezoneId: "UTC",
      permissions: opts.permissions ?? [],
    });
    await context.route("**/*", async (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort("blockedbyclient");
      const file = fileFor(decodeURIComponent(url.pathname));
      if (!file.startsWith(distDir) && ![...extraRoots.values()].some((d) => file.startsWith(d))) {
        return route.fulfill({ status: 404, body: "" });
      }
      const body = servedFile(file);
      if (body === null) return route.fulfill({ status: 404, body: "" });
      const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (file.endsWith(".html")) headers["content-security-policy"] = manifest.pagePolicy;
      return route.fulfill({ status: 200, headers, body });
    });
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  const replies = { ...defaultReplies(), ...(opts.replies ?? {}) };
  await page.addInitScript(
    `${fakeBridgeSource}\ninstallFakeBridge(${JSON.stringify({ replies, holdListen: !!opts.holdListen })});`,
  );
  if (opts.clock !== undefined) await page.clock.install({ time: opts.clock });
  const query = opts.query ? `?${opts.query}` : "";
  await page.goto(`${ORIGIN}${path}${query}`);
  return { page, context, errors, owns: !opts.context };
}

/** The invocations the page made, of one command or all. */
export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__fake.calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

export async function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
}

export async function setReply(page, cmd, spec) {
  await page.evaluate(([c, s]) => window.__fake.setReply(c, s), [cmd, spec]);
}

export async function settle(page, cmd, outcome, index) {
  await page.evaluate(([c, o, i]) => window.__fake.settle(c, o, i ?? undefined), [cmd, outcome, index ?? null]);
}

/** Waits until `cmd` has been invoked `n` times. */
export async function waitForCalls(page, cmd, n = 1) {
  await page.waitForFunction(
    ([c, k]) => window.__fake.calls.filter((x) => x.cmd === c).length >= k,
    [cmd, n],
  );
  return calls(page, cmd);
}

export async function waitForPending(page, cmd, n = 1) {
  await page.waitForFunction(([c, k]) => window.__fake.pendingCount(c) >= k, [cmd, n]);
}

/** Fails on any policy violation or page error seen on the page, then closes it. */
export async function finish(opened) {
  const { page, errors } = opened;
  const violations = await page.evaluate(() => window.__fake.violations).catch(() => []);
  assert.deepEqual(violations, [], "policy violations");
  assert.deepEqual(errors, [], "page errors");
  await page.close();
  if (opened.owns) await opened.context.close();
}

/** A copy of a fixture with some members replaced. */
export function snapshotWith(name, changes = {}) {
  return { ...fixture(name), ...changes };
}

export async function bodyText(page) {
  return page.locator("body").innerText();
}

export async function focusedText(page) {
  return page.evaluate(() => document.activeElement?.textContent ?? null);
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}
