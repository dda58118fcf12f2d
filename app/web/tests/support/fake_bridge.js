// A stand-in for the shell's bridge object, put on the window before the page's scripts run. It has
// the shell bridge's shape (app/src/ui/bridge.cpp): top frame only, one frozen, enumerable, fixed
// `window.tessarynBridge` with invoke (a promise; arguments `{}` when none; rejections are the
// error's text), listen (the listener's id as a number, at once; a handler that is no function is
// refused) and unlisten (nothing back); events reach the handlers through the same delivery
// function the shell calls, with the payload as JSON text, and a throwing handler doesn't stop the
// others. Beside that it records every invocation with its arguments, answers from the test's
// table and lets the test emit events and settle pending invocations.
//
// A reply is { value }, { error } (the rejection text), or { pending: true } (settled later by the
// test through window.__fake.settle). A list of replies is used one per call; its last one stays.
// With `holdListen` the bridge stands for a shell that registers a listener only later: listen
// then answers a promise of the id, kept until the test releases it.
// eslint-disable-next-line no-unused-vars
function installFakeBridge(config) {
  if (window.top !== window) return;
  const replies = config.replies || {};
  const calls = [];
  const pending = [];
  const listeners = new Map();
  const violations = [];
  const heldListens = [];
  let nextId = 1;

  document.addEventListener("securitypolicyviolation", (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI || "inline"}`);
  });

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function replyFor(cmd) {
    const spec = replies[cmd];
    if (Array.isArray(spec)) return spec.length > 1 ? spec.shift() : spec[0];
    return spec;
  }

  const invoke = (cmd, args) => {
    // The shell sends JSON text both ways: what can't be written fails the call.
    let sent;
    try {
      sent = JSON.parse(JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args }));
    } catch (e) {
      return Promise.reject(e && typeof e.message === "string" ? e.message : String(e));
    }
    calls.push({ cmd: sent.cmd, args: sent.args });
    const spec = replyFor(sent.cmd);
    if (spec === undefined) return Promise.reject(`no reply for ${sent.cmd} in this test`);
    if (spec.pending) {
      return new Promise((resolve, reject) => pending.push({ cmd: sent.cmd, args: sent.args, resolve, reject }));
    }
    if ("error" in spec) return Promise.reject(String(spec.error));
    return Promise.resolve(JSON.stringify(spec.value === undefined ? null : spec.value)).then((t) => JSON.parse(t));
  };
  const listen = (event, handler) => {
    if (typeof handler !== "function") throw "listen needs a function";
    const id = nextId++;
    const name = String(event);
    const register = () => {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return id;
    };
    if (config.holdListen) return new Promise((resolve) => heldListens.push(() => resolve(register())));
    return register();
  };
  const unlisten = (event, id) => {
    const forEvent = listeners.get(String(event));
    if (forEvent) forEvent.delete(id);
  };
  const deliver = (event, payload) => {
    const forEvent = listeners.get(event);
    if (!forEvent || forEvent.size === 0) return;
    const value = JSON.parse(payload);
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler(value);
      } catch (e) {
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  };
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "tessarynBridge", { ...fixed, enumerable: true, value: Object.freeze({ invoke, listen, unlisten }) });
  Object.defineProperty(window, "__tessarynDeliver", { ...fixed, value: Object.freeze(deliver) });

  window.__fake = {
    calls,
    violations,
    setReply(cmd, spec) {
      replies[cmd] = spec;
    },
    /** Sends an event as the shell does; answers how many listeners it reached. */
    emit(event, payload) {
      const m = listeners.get(event);
      const count = m ? m.size : 0;
      deliver(event, JSON.stringify(payload === undefined ? null : payload));
      return count;
    },
    listenerCount(event) {
      const m = listeners.get(event);
      return m ? m.size : 0;
    },
    heldListenCount() {
      return heldListens.length;
    },
    releaseListens() {
      while (heldListens.length) heldListens.shift()();
    },
    pendingCount(cmd) {
      return pending.filter((p) => p.cmd === cmd).length;
    },
    /** Settles the oldest (or the `index`-th) pending invocation of `cmd`. */
    settle(cmd, outcome, index) {
      const all = pending.filter((p) => p.cmd === cmd);
      const p = all[index === undefined ? 0 : index];
      if (!p) throw new Error(`no pending ${cmd}`);
      pending.splice(pending.indexOf(p), 1);
      if ("error" in outcome) p.reject(String(outcome.error));
      else p.resolve(JSON.parse(JSON.stringify(outcome.value === undefined ? null : outcome.value)));
    },
  };
}
