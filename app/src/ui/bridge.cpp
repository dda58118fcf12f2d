/*
 * Carries messages between a page and the program. The injected script posts each command as JSON
 * text with the frame's key, and the reader here turns that text into a checked message or an
 * error. Answers travel back through a slot shared by all copies of a reply, whose atomic flag
 * lets a single answer reach the sink. Events go the other way, through a fixed function body that
 * calls what the script defined.
 */
#include "app/src/ui/bridge.hpp"

#include <atomic>
#include <mutex>

#include "core/json/parse.hpp"

namespace tessaryn::ui {

namespace json = vurn_core::json;
using vurn_core::CoreError;

namespace {
constexpr std::string_view kFrameKeyMark = "@FRAME_KEY@";
}  // namespace

std::string bridge_script(std::string_view frame_key) {
  std::string script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tessaryn;
  if (!channel || window.top !== window) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const frame = stringify("@FRAME_KEY@");
  const text = (e) => (e && typeof e === "object" && typeof e.message === "string" ? e.message : String(e));
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    // Both ways the message is JSON text: member order and values arrive as written. It is put
    // together from strings, so that no code of the page (a toJSON of its own) sees the frame's key.
    let sent;
    try {
      const body = stringify(args === undefined || args === null ? {} : args);
      sent = post('{"frame":' + frame + ',"cmd":' + stringify(String(cmd)) + ',"args":' + (body ?? "null") + "}");
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(
      (reply) => JSON.parse(reply),
      (e) => {
        throw text(e);
      });
  };
  const listen = (event, handler) => {
    if (typeof handler !== "function") throw "listen needs a function";
    const id = nextId++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return id;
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
  Object.defineProperty(window, "tessarynBridge",
    { ...fixed, enumerable: true, value: Object.freeze({ invoke, listen, unlisten }) });
  Object.defineProperty(window, "__tessarynDeliver", { ...fixed, value: Object.freeze(deliver) });
})();
)JS";
  // The key lands unescaped inside a JavaScript string literal, so it must hold no quote,
  // backslash or line break. The mark has to stay in the script, because `replace` throws when
  // `find` returns npos.
  script.replace(script.find(kFrameKeyMark), kFrameKeyMark.size(), frame_key);
  return script;
}

// A page where the script did not run lacks the function; the `typeof` test makes delivery there
// do nothing instead of raising an error.
std::string_view event_delivery_body() {
  return "if (typeof window.__tessarynDeliver === 'function') window.__tessarynDeliver(event, payload);";
}

vurn_core::Result<BridgeMessage, CoreError> read_bridge_message(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed || !parsed->is_object()) return vurn_core::fail(CoreError::other("The message is not a JSON object"));
  const json::Value* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string() || cmd->as_string().empty()) {
    return vurn_core::fail(CoreError::other("The message names no command"));
  }
  // Arguments start as an empty object and the key as an empty string, which is what absent
  // members leave behind.
  BridgeMessage message{std::string(cmd->as_string()), json::Value::object(), {}};
  // A key of another type is treated as absent, not as an error; comparing the key is left to the
  // caller.
  if (const json::Value* frame = parsed->find("frame"); frame && frame->is_string()) {
    message.frame = std::string(frame->as_string());
  }
  // The script writes `null` when the arguments have no JSON form, a function for example, and
  // that is read as no arguments. An array or a number is refused.
  if (const json::Value* args = parsed->find("args"); args && !args->is_null()) {
    if (!args->is_object()) return vurn_core::fail(CoreError::other("The command's arguments are not an object"));
    message.args = *args;
  }
  return message;
}

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // Runs when the last copy of the reply is gone, on whichever thread dropped it, so the sink must
  // cope with being called there.
  ~State() {
    if (!answered.exchange(true)) sink(vurn_core::fail(CoreError::other(std::string(kDroppedReply))));
  }
  bool answer(Answer a) {
    // The exchange tests and sets the flag in one step: of two threads answering together, one
    // sees false and calls the sink, and the other returns false with its answer discarded.
    if (answered.exchange(true)) return false;
    sink(std::move(a));
    return true;
  }
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Reply::resolve(json::Value value) const { return state_->answer(std::move(value)); }
bool Reply::reject(std::string text) const { return reject(CoreError::other(std::move(text))); }
bool Reply::reject(CoreError error) const { return state_->answer(vurn_core::fail(std::move(error))); }

}  // namespace tessaryn::ui
