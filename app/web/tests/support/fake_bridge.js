// A stand-in for the shell's bridge object, put on the window before the page's scripts run. It has
// the shell bridge's shape (invoke, listen, unlisten), records every invocation with its arguments,
// answers from the test's table and lets the test emit events and settle pending invocations.
//
// A reply is { value }, { error } (the rejection text), or { pending: true } (settled later by the
// test through window.__fake.settle). A list of replies is used one per call; its last one stays.
// eslint-disable-next-line no-unused-vars
function installFakeBridge(config) {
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

  const bridge = Object.freeze({
    invoke(cmd, args) {
      calls.push({ cmd, args: copy(args === undefined ? {} : args) });
      const spec = replyFor(cmd);
      if (spec === undefined) return Promise.reject(`no reply for ${cmd} in this test`);
      if (spec.pending) {
        return new Promise((resolve, reject) => pending.push({ cmd, args: copy(args), resolve, reject }));
      }
      if ("error" in spec) return Promise.reject(spec.error);
      return Promise.resolve(copy(spec.value));
    },
    listen(event, handler) {
      const id = nextId++;
      const register = () => {
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        return id;
      };
      if (config.holdListen) return new Promise((resolve) => heldListens.push(() => resolve(register())));
      return Promise.resolve(register());
    },
    unlisten(event, id) {
      const m = listeners.get(event);
      if (m) m.delete(id);
      return Promise.resolve();
    },
  });
  Object.defineProperty(window, "tessarynBridge", { value: bridge, writable: false, configurable: false });

  window.__fake = {
    calls,
    violations,
    setReply(cmd, spec) {
      replies[cmd] = spec;
    },
    emit(event, payload) {
      const m = listeners.get(event);
      if (!m) return 0;
      for (const h of [...m.values()]) h(copy(payload));
      return m.size;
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
      if ("error" in outcome) p.reject(outcome.error);
      else p.resolve(copy(outcome.value));
    },
  };
}
