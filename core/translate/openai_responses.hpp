#pragma once

// OpenAI Responses over chat-completions destinations: requests are turned into chat completions
// on the way out (with the request's tools as chat function tools whose names are unique within
// the request), whole replies and event streams back into Responses form, using the map that
// turns the backend's tool calls back into the tools the client declared.
//
// Nothing here fails: tools of unknown kinds or without a usable name, malformed input items and
// members of an unexpected JSON kind are left out or take defaults silently. Streams are
// translated line by line as the bytes come; every event that one upstream read produces is
// appended to the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/policy/providers.hpp"

namespace vurn_core::runtime {
class Clock;
}

namespace vurn_core::translate::openai_responses {

// Where one chat tool name came from.
struct ToolOrigin {
  std::string name;                     // the tool's own name in the request
  std::optional<std::string> name_space;  // the namespace that held it, if any
  bool custom = false;                  // a free-form custom tool (input is text)

  friend bool operator==(const ToolOrigin&, const ToolOrigin&) = default;
};

// Chat name -> origin.
using ToolNameMap = std::unordered_map<std::string, ToolOrigin>;

struct ChatTools {
  json::Value tools = json::Value::array();  // chat tool objects, in request order
  ToolNameMap names;                         // one entry per element of `tools`
};

struct ResponsesRequestInfo {
  std::string model;
  ToolNameMap tool_names;
};

// Converts a request's "tools" value (null when absent).
ChatTools responses_tools_to_chat(const json::Value& tools);
// The chat name given to the tool with this name and namespace; the name itself when none.
std::string chat_tool_name(const ChatTools& tools, std::string_view name, const std::optional<std::string>& name_space);
// The model and the tool name map of a Responses request (null when absent).
ResponsesRequestInfo inspect_responses_request(const json::Value& request);
// {"type":"object","properties":{}}
json::Value empty_parameters_schema();

// A source of random version-4 UUID texts ("xxxxxxxx-xxxx-4xxx-..."); tests inject fixed ones.
using UuidSource = std::function<std::string()>;
// The system's random source.
UuidSource random_uuid_source();

// `prefix` + "_" + the UUID's 32 hexadecimal digits ("msg", "fc", "rs" items; "resp" responses).
std::string responses_item_id(std::string_view prefix, const UuidSource& uuid);
// A completed assistant message item with one output_text part.
json::Value responses_message_item(std::string_view id, std::string_view text);
// The reasoning text of a chat message or stream delta: a non-empty "reasoning_content", else a
// non-empty "reasoning".
std::optional<std::string_view> chat_reasoning_text(const json::Value& message);
// The item for one backend tool call: a "custom_tool_call" for a declared custom tool, else a
// "function_call" with the declared name and namespace (the chat name when undeclared).
json::Value responses_tool_call_item(const ResponsesRequestInfo& info, std::string_view id, std::string_view call_id,
                                     std::string_view chat_name, std::string_view arguments);

// ---- Requests -----------------------------------------------------------------------------------

// The chat-completions request equivalent to a Responses request `request` (an object), shaped
// for the provider row: its token-limit field name, whether streams ask for usage, and the word
// it takes for reasoning switched off (rows that take `reasoning_effort` only).
json::Value responses_to_chat_request(const json::Value& request, const policy::CloudProvider& provider);
// The chat messages of the request's "instructions" and "input", with tool names from `tools`.
json::Value responses_input_to_messages(const json::Value& request, const ChatTools& tools);
// A text part ("text", "input_text", "output_text" with a "text" member) or an image part.
std::optional<json::Value> responses_content_part_to_chat(const json::Value& part);
// An "input_image" part with a string "image_url" as a chat image part.
std::optional<json::Value> responses_image_part_to_chat(const json::Value& part);
// A string unchanged; for a list, the string "text" members of its objects joined with a blank
// line; anything else (null: absent) gives the empty text.
std::string responses_content_text(const json::Value* content);

// ---- Replies ------------------------------------------------------------------------------------

// The most that is held or translated of one reply; more fails it for the client.
inline constexpr std::size_t kMaxTranslatedReply = 16u * 1024u * 1024u;

// Turns a provider's chat-completions reply, read by read, into the Responses reply: an event
// stream for a streamed reply, one response object for a whole one. Each call appends what it
// produces to `out`; nothing appended means nothing to send yet. The response id and every item
// id come from `uuid`, "created_at" from the clock's wall time when the translator is made.
class ResponsesReplyTranslator {
 public:
  ResponsesReplyTranslator(ResponsesRequestInfo request, bool streaming, UuidSource uuid, const runtime::Clock& clock);

  // One read of the upstream body.
  void feed(std::string_view chunk, std::string& out);
  // Reading the upstream failed. A stream still open ends with "response.failed" and true is
  // returned (the failure is reported in the body); otherwise false: pass the error on.
  bool upstream_failed(std::string& out);
  // The upstream ended: the closing events of a stream ("response.failed" when no finish reason
  // came), or the translated whole reply (the buffered bytes unchanged when they are not a chat
  // completion).
  void finish(std::string& out);

  // The response has ended; nothing more of the upstream needs to be read.
  bool finished() const { return finished_; }

 private:
  struct OpenText {
    std::string item_id;
    std::string text;
    std::uint64_t output_index = 0;
  };
  struct OpenToolCall {
    std::string item_id;
    std::string call_id;
    std::string name;
    std::string arguments;
    std::uint64_t output_index = 0;
    bool custom = false;
  };

  void handle_line(std::string_view line, std::string& out);
  void translate_chunk(const json::Value& chunk, std::string& out);
  bool translate_choice(const json::Value& choice, std::string& out);
  bool tool_call_piece(const json::Value& entry, std::uint64_t position, std::string& out);
  void finish_stream(std::string& out);
  void translate_whole(std::string& out);
  void fail(std::string_view message, std::string& out);
  bool count(std::size_t bytes, std::string& out);

  void begin_event(std::string& out, std::string_view type) const;
  void end_event(std::string& out, std::string_view type);
  void item_event(std::string& out, std::string_view type, const std::string& item_id, std::uint64_t output_index);
  void response_event(std::string& out, std::string_view type, std::string_view status);
  void created_events(std::string& out);
  void item_added(const json::Value& item, std::uint64_t output_index, std::string& out);
  void item_done(json::Value item, std::uint64_t output_index, std::string& out);
  void close_message(std::string& out);
  void close_reasoning(std::string& out);
  json::Value response_object(std::string_view status) const;

  ResponsesRequestInfo request_;
  UuidSource uuid_;
  std::string response_id_;
  std::uint64_t created_at_ = 0;
  std::string pending_;  // streams: the unfinished line; whole replies: everything so far
  json::ParseArena arena_;  // the value of the line being translated
  std::vector<json::Value> output_;
  std::optional<OpenText> open_message_;
  std::optional<OpenText> open_reasoning_;
  std::map<std::uint64_t, OpenToolCall> tool_calls_;
  std::optional<std::string> finish_reason_;
  std::optional<json::Value> usage_;
  std::optional<json::Value> error_;  // the failure of a failed response
  std::uint64_t sequence_number_ = 0;
  std::uint64_t next_output_index_ = 0;
  std::uint64_t translated_bytes_ = 0;
  bool streaming_;
  bool created_sent_ = false;
  bool finished_ = false;
};

}  // namespace vurn_core::translate::openai_responses
