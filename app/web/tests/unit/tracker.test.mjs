// The deploy tracker on a controllable clock, storage and event sources.
import assert from "node:assert/strict";
import { test } from "node:test";
import { loadUnit } from "../support/units.mjs";

const { createDeployTracker, deployRequestsKey, signal } = await loadUnit("src/words/tracker.ts", "tests/unit/signals.ts");

const START = Date.UTC(2026, 0, 1, 12);

function world({ stored, visible = true, reply } = {}) {
  const items = new Map(stored === undefined ? [] : [[deployRequestsKey, stored]]);
  const intervals = new Map();
  const storageListeners = new Set();
  const visibilityListeners = new Set();
  const sent = [];
  const env = {
    now: START,
    isVisible: visible,
    storage: {
      getItem: (k) => (items.has(k) ? items.get(k) : null),
      setItem: (k, v) => items.set(k, v),
    },
    nowMs: () => env.now,
    setInterval(fn, ms) {
      const h = { fn, ms, next: env.now + ms };
      intervals.set(h, h);
      return h;
    },
    clearInterval: (h) => intervals.delete(h),
    visible: () => env.isVisible,
    onVisibility(fn) {
      visibilityListeners.add(fn);
      return () => visibilityListeners.delete(fn);
    },
    onStorage(fn) {
      storageListeners.add(fn);
      return () => storageListeners.delete(fn);
    },
    requestDeploy(id) {
      sent.push(id);
      return reply ? reply(id) : Promise.resolve(null);
    },
  };
  return {
    env,
    sent,
    items,
    stored: () => JSON.parse(items.get(deployRequestsKey) ?? "{}"),
    advance(ms) {
      const until = env.now + ms;
      for (;;) {
        const due = [...intervals.values()].filter((h) => h.next <= until).sort((a, b) => a.next - b.next)[0];
        if (!due) break;
        env.now = due.next;
        due.next += due.ms;
        due.fn();
      }
      env.now = until;
    },
    setVisible(v) {
      env.isVisible = v;
      for (const fn of visibilityListeners) fn();
    },
    otherWindowWrites(value) {
      items.set(deployRequestsKey, value);
      for (const fn of storageListeners) fn(deployRequestsKey);
    },
    intervalCount: () => intervals.size,
  };
}

function make(w, { connected = true, arrived = [] } = {}) {
  const conn = signal(connected);
  const arr = signal(arrived);
  const t = createDeployTracker(w.env, () => conn.value, () => arr.value);
  return { t, conn, arr };
}

test("a request is recorded, stays quiet for 60 s, then is explained and may be sent again", async () => {
  const w = world();
  const { t } = make(w);
  await t.deploy({ model_id: "m1" });
  assert.deepEqual(w.sent, ["m1"]);
  assert.deepEqual(w.stored(), { m1: START });
  assert.equal(t.requested("m1"), true);
  await t.deploy({ model_id: "m1" });
  assert.deepEqual(w.sent, ["m1"], "a pending request is not sent twice");

  w.advance(60_000);
  assert.equal(t.stalled("m1"), false, "60 s is not yet stalled");
  assert.equal(t.problem("m1"), null);
  w.advance(5_000);
  assert.equal(t.stalled("m1"), true);
  assert.equal(t.problem("m1"), "Requested 1 min ago. Brennix hasn't started the download yet. Retry, or check the model in Brennix.");
  w.advance(120_000);
  assert.equal(t.problem("m1"), "Requested 3 min ago. Brennix hasn't started the download yet. Retry, or check the model in Brennix.");
  await t.deploy({ model_id: "m1" });
  assert.deepEqual(w.sent, ["m1", "m1"]);
  assert.equal(t.problem("m1"), null, "a new request starts its own 60 s");
});

test("nothing is sent while the device is not connected", async () => {
  const w = world();
  const { t } = make(w, { connected: false });
  await t.deploy({ model_id: "m1" });
  assert.deepEqual(w.sent, []);
  assert.equal(t.requested("m1"), false);
});

test("a failed request leaves no record and explains itself until the next try", async () => {
  const w = world({ reply: () => Promise.reject("Brennix refused the request: no such model") });
  const { t } = make(w);
  await t.deploy({ model_id: "m1" });
  assert.equal(t.requested("m1"), false);
  assert.deepEqual(w.stored(), {});
  assert.equal(t.problem("m1"), "Brennix refused the request: no such model. Retry to send it again.");
  t.forget("m1");
  assert.equal(t.problem("m1"), null);
});

test("a connection lost after the request is named once the request stalls", async () => {
  const w = world();
  const { t, conn } = make(w);
  await t.deploy({ model_id: "m1" });
  conn.value = false;
  w.advance(65_000);
  assert.equal(t.problem("m1"), "Requested 1 min ago. This device isn't connected to Brennix; retry once it is.");
  conn.value = true;
  assert.equal(
    t.problem("m1"),
    "Requested 1 min ago. The connection to Brennix dropped afterwards, so the request may be lost. Retry to send it again.",
  );
  // A request made after the drop is not marked.
  await t.deploy({ model_id: "m2" });
  w.advance(65_000);
  assert.match(t.problem("m2"), /Brennix hasn't started the download yet/);
});

test("the first connection value marks nothing", async () => {
  const w = world({ stored: JSON.stringify({ m1: START }) });
  const { t, conn } = make(w, { connected: false });
  conn.value = true;
  w.advance(65_000);
  assert.match(t.problem("m1"), /Brennix hasn't started the download yet/);
});

test("an arrived model drops its request, error and mark, and the storage follows", async () => {
  const w = world();
  const { t, arr } = make(w);
  await t.deploy({ model_id: "m1" });
  await t.deploy({ model_id: "m2" });
  arr.value = ["m1", "other"];
  assert.equal(t.requested("m1"), false);
  assert.equal(t.requested("m2"), true);
  assert.deepEqual(w.stored(), { m2: START });
});

test("another window's write is read again and clears what it renewed", async () => {
  let fail = true;
  const w = world({ reply: () => (fail ? Promise.reject("offline") : Promise.resolve(null)) });
  const { t } = make(w);
  await t.deploy({ model_id: "m1" });
  assert.match(t.problem("m1"), /^offline\./);
  fail = false;
  w.otherWindowWrites(JSON.stringify({ m1: START + 1000, m3: START }));
  assert.equal(t.problem("m1"), null, "the other window's new request replaces the error");
  assert.equal(t.requested("m1"), true);
  assert.equal(t.requested("m3"), true);
  w.otherWindowWrites("{}");
  assert.equal(t.requested("m3"), false);
});

test("stored requests older than a day, non-numbers and damaged text count as none", () => {
  const w = world({ stored: JSON.stringify({ old: START - 86_400_000, fresh: START - 86_399_000, bad: "x" }) });
  const { t } = make(w);
  assert.equal(t.requested("old"), false);
  assert.equal(t.requested("fresh"), true);
  assert.equal(t.requested("bad"), false);
  for (const damaged of ["{", "[1]", "null", "3"]) {
    const { t: d } = make(world({ stored: damaged }));
    assert.equal(d.requested("fresh"), false, damaged);
  }
});

test("the clock ticks every 5 s only while the page is visible", () => {
  const w = world();
  const { t } = make(w);
  w.advance(4_999);
  assert.equal(t.now, START);
  w.advance(1);
  assert.equal(t.now, START + 5_000);
  w.setVisible(false);
  assert.equal(w.intervalCount(), 0);
  w.advance(30_000);
  assert.equal(t.now, START + 5_000, "a hidden page's clock stands still");
  w.setVisible(true);
  assert.equal(t.now, START + 35_000);
  t.dispose();
  assert.equal(w.intervalCount(), 0);
});
