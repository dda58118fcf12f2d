#pragma once

// The page bridge: what a page sends (`{frame, cmd, args}` as JSON text through the script message
// handler; the reply goes back as JSON text too, so nothing is reordered on the way), the
// answer slot every invocation gets, and the dispatcher seam the shell hands checked invocations
// to. The page side is one frozen object, `window.tessarynBridge`, defined by a user script at
// document start in the top frame of the app's own pages (the script handler is there in every
// frame, so each message carries the key of the view's top frame, which only that script holds,
// and one without it is refused): `invoke(cmd, args)` posts the message
// and resolves with the reply or rejects with the error text (a string); `listen(event, handler)`
// gives a listener id and `unlisten(event, id)` removes it; listeners live in the page, and the
// shell delivers an event by calling a fixed function with the event's name and its payload's
// JSON text as arguments, so no script text is ever built from data.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"

namespace tessaryn::ui {

// The name of the script message handler (`window.webkit.messageHandlers.tessaryn`).
inline constexpr std::string_view kBridgeHandlerName = "tessaryn";
// The document-start script that defines `window.tessarynBridge`, sending `frame_key` (letters,
// digits and dashes) with every message.
std::string bridge_script(std::string_view frame_key);
// The body of the function that hands one event to the page; its arguments are `event` (the
// name) and `payload` (JSON text).
std::string_view event_delivery_body();

// One invocation from a page, after the ACL check: the invoking window and the command.
struct Invocation {
  std::string window;
  std::string cmd;
  vurn_core::json::Value args;  // an object
};

struct BridgeMessage {
  std::string cmd;
  vurn_core::json::Value args;
  std::string frame;  // the sending frame's key; empty when the message has none
};

// The rejection of a message that doesn't carry its view's top-frame key.
inline constexpr std::string_view kOtherFrameRefusal = "Only the page itself may send commands";

// Reads a page's message: a JSON object with `cmd` (a non-empty string), `args` (an object;
// missing or null is `{}`) and `frame` (a string, else none). The error's text is the page's
// rejection.
vurn_core::Result<BridgeMessage, vurn_core::CoreError> read_bridge_message(std::string_view json_text);

// The text an invocation is rejected with when its answer slot is dropped unanswered.
inline constexpr std::string_view kDroppedReply = "The command ended without an answer";

// An invocation's answer slot: answered exactly once, by the first resolve or reject; copies share
// one slot, and when the last copy goes unanswered the invocation is rejected with
// `kDroppedReply`. Safe from any thread; the sink decides where the answer is delivered.
class Reply {
 public:
  // A rejection's text is its error's text().
  using Answer = vurn_core::Result<vurn_core::json::Value, vurn_core::CoreError>;
  using Sink = std::function<void(Answer)>;

  explicit Reply(Sink sink);
  // Returns false when the slot had been answered already.
  bool resolve(vurn_core::json::Value value) const;
  bool reject(std::string text) const;
  bool reject(vurn_core::CoreError error) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Where checked invocations go. Called on the GTK main thread; an implementation must not block
// there (long work runs on the shell's runtime) and answers through the Reply from any thread.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual void dispatch(Invocation invocation, Reply reply) = 0;
};

}  // namespace tessaryn::ui
