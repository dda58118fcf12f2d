// The page tests' stand-in bridge against the shell's own: the shell's document-start script (taken
// from app/src/ui/bridge.cpp) and the stand-in each run in a window of their own, and both must
// show the pages the same object and behave the same way.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import vm from "node:vm";
import { webDir } from "../support/paths.mjs";

// The key of the view's top frame, which the shell puts into its script.
const frameKey = "6f1c2d3e-0000-4000-8000-00000000f00d";

function shellScript() {
  const source = readFileSync(join(webDir, "../src/ui/bridge.cpp"), "utf8");
  const m = source.match(/R"JS\(([\s\S]*?)\)JS"/);
  assert.ok(m, "the shell's bridge script is in bridge.cpp");
  assert.ok(m[1].includes('"@FRAME_KEY@"'), "the script has a place for the frame's key");
  return m[1].replace("@FRAME_KEY@", frameKey);
}

/** A window for one of the two bridges; `answer(message)` is the shell's side of an invocation. */
function makeWindow(answer) {
  const posted = [];
  const thrown = [];
  const w = {
    // What a handler throws is thrown again on its own: kept here to be looked at.
    queueMicrotask: (fn) =>
      queueMicrotask(() => {
        try {
          fn();
        } catch (e) {
          thrown.push(e.message);
        }
      }),
    document: { addEventListener() {} },
    webkit: {
      messageHandlers: {
        tessaryn: {
          postMessage(text) {
            posted.push(JSON.parse(text));
            return answer(JSON.parse(text));
          },
        },
      },
    },
  };
  w.window = w;
  w.top = w;
  vm.createContext(w);
  return { w, posted, thrown };
}

const table = {
  status: { value: { phase: "idle" } },
  open_logs: { value: null },
  remove_model: { error: "the model is in use" },
};

function shellWindow() {
  const made = makeWindow((msg) => {
    const spec = table[msg.cmd];
    if ("error" in spec) return Promise.reject(new Error(spec.error));
    return Promise.resolve(JSON.stringify(spec.value));
  });
  vm.runInContext(shellScript(), made.w);
  made.recorded = () => made.posted;
  return made;
}

function fakeWindow() {
  const made = makeWindow(() => {
    throw new Error("the stand-in posts nothing");
  });
  vm.runInContext(readFileSync(join(webDir, "tests/support/fake_bridge.js"), "utf8"), made.w);
  vm.runInContext(`installFakeBridge(${JSON.stringify({ replies: table })})`, made.w);
  made.recorded = () => made.w.__fake.calls;
  made.emit = (event, payload) => made.w.__fake.emit(event, payload);
  return made;
}

test("the shell's bridge: every message carries its frame's key, and no page hook sees it", async () => {
  const made = shellWindow();
  // A page's own hooks, set after the bridge came: a toJSON on every object, its own stringify.
  vm.runInContext(
    `window.seen = [];
     Object.prototype.toJSON = function () { seen.push(Object.keys(this).join()); return this; };
     window.ownStringify = JSON.stringify;
     JSON.stringify = (v) => { seen.push("stringify"); return ownStringify(v); };`,
    made.w,
  );
  await vm.runInContext('tessarynBridge.invoke("status", { a: 1 })', made.w);
  const seen = vm.runInContext(
    "delete Object.prototype.toJSON; JSON.stringify = ownStringify; JSON.stringify(seen)",
    made.w,
  );
  assert.deepEqual(made.posted.map((m) => m.frame), [frameKey]);
  assert.deepEqual(JSON.parse(seen), ["a"]);
});

for (const [name, open] of [
  ["the shell's bridge", shellWindow],
  ["the stand-in", fakeWindow],
]) {
  test(`${name}: one frozen, fixed object with invoke, listen and unlisten`, () => {
    const { w } = open();
    const d = Object.getOwnPropertyDescriptor(w, "tessarynBridge");
    assert.deepEqual([d.enumerable, d.writable, d.configurable], [true, false, false]);
    assert.ok(Object.isFrozen(d.value));
    assert.deepEqual([...Object.keys(d.value)], ["invoke", "listen", "unlisten"]);
    const deliver = Object.getOwnPropertyDescriptor(w, "__tessarynDeliver");
    assert.deepEqual([deliver.enumerable, deliver.writable, deliver.configurable], [false, false, false]);
  });

  test(`${name}: replies, error texts and the arguments sent`, async () => {
    const made = open();
    const b = made.w.tessarynBridge;
    const plain = (v) => JSON.parse(JSON.stringify(v));
    assert.deepEqual(plain(await b.invoke("status")), { phase: "idle" });
    assert.equal(await b.invoke("open_logs", null), null);
    await assert.rejects(b.invoke("remove_model", { pipelineId: "p" }), (e) => e === "the model is in use");
    assert.deepEqual(plain(made.recorded().map((c) => [c.cmd, c.args])), [
      ["status", {}],
      ["open_logs", {}],
      ["remove_model", { pipelineId: "p" }],
    ]);
  });

  test(`${name}: listen answers a number at once; a throwing handler doesn't stop the others`, async () => {
    const made = open();
    const b = made.w.tessarynBridge;
    assert.throws(() => b.listen("status", 5), (e) => e === "listen needs a function");
    const seen = [];
    const first = b.listen("status", () => {
      throw new Error("handler failed");
    });
    const second = b.listen("status", (p) => seen.push(p));
    assert.equal(typeof first, "number");
    assert.notEqual(first, second);
    const send = (payload) =>
      made.emit ? made.emit("status", payload) : made.w.__tessarynDeliver("status", JSON.stringify(payload));
    send({ phase: "serving" });
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(made.thrown, ["handler failed"]);
    assert.equal(b.unlisten("status", second), undefined);
    send({ phase: "idle" });
    assert.deepEqual(JSON.parse(JSON.stringify(seen)), [{ phase: "serving" }]);
  });
}
