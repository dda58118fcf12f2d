#pragma once

// Anthropic Messages over chat-completions destinations: requests are turned into chat
// completions on the way out, whole replies and event streams back into Anthropic form.
//
// Everything here is lenient and never fails: a member of an unexpected JSON kind counts as
// absent. Streams are translated line by line as the bytes come, with bounded state per reply;
// every event that one upstream read produces is appended to the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/policy/providers.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::translate::anthropic {

// ---- Requests -----------------------------------------------------------------------------------

// The chat-completions request equivalent to an Anthropic Messages request `body` (an object),
// shaped for the provider row: its token-limit field name, whether it takes `reasoning_effort`,
// whether tool calls carry their extra content (from `extras`), whether streams ask for usage.
json::Value anthropic_to_chat_request(const json::Value& body, const policy::CloudProvider& provider,
                                      const openai_chat::ToolCallExtras& extras);

// A string content unchanged; for a list, the texts of its "text" blocks joined with `separator`;
// anything else gives the empty text.
std::string anthropic_content_text(const json::Value& content, std::string_view separator);
// The chat image part of an Anthropic image block (base64 or URL source), or none.
std::optional<json::Value> anthropic_image_to_chat(const json::Value& block);
// The chat tool objects of the tools that have an "input_schema" (an array, maybe empty).
json::Value anthropic_tools_to_chat(const json::Value& tools);

// The thinking settings of an Anthropic Messages request (an object) for the local engine, or none
// when nothing changes: "thinking" disabled becomes "chat_template_kwargs"."enable_thinking" false;
// without an enabled or disabled "thinking", an "output_config"."effort" word becomes "thinking"
// enabled with its token budget (-1, no limit, for "max").
std::optional<json::Value> local_thinking_adjustment(const json::Value& body);

// ---- Replies ------------------------------------------------------------------------------------

// The largest reply that is translated; more is cut short with an error for the client.
inline constexpr std::size_t kMaxTranslatedReply = 16u * 1024u * 1024u;

// The Anthropic stop reason of a chat finish reason ("length", "tool_calls", ...); none and
// unknown words give "end_turn".
std::string_view anthropic_stop_reason(std::optional<std::string_view> finish_reason);
// {"type":"error","error":{"type":"api_error","message":<message>}}
json::Value anthropic_stream_error(std::string_view message);
// Appends "event: <name>\ndata: <compact JSON>\n\n".
void write_sse_event(std::string& out, std::string_view event, const json::Value& data);

// The Anthropic message object of a whole chat completion; `model` is echoed unchanged. The tool
// calls' extra content goes into `extras`.
json::Value chat_completion_to_anthropic_message(const json::Value& reply, std::string_view model,
                                                 openai_chat::ToolCallExtras& extras);

// The translation state of one streamed reply; the tool calls' extra content goes into `extras`,
// which outlives the state.
class AnthropicStreamState {
 public:
  AnthropicStreamState(std::string model, openai_chat::ToolCallExtras& extras)
      : model_(std::move(model)), extras_(&extras) {}

  // Translates one parsed chat-completions data payload, appending events to `out`.
  void translate_data(const json::Value& payload, std::string& out);
  // Writes the closing events once: message_start when none was written, the open block's stop,
  // message_delta, message_stop.
  void finish(std::string& out);
  // Writes one error event and ends the reply.
  void fail(std::string_view message, std::string& out);
  // Ends the reply without writing anything.
  void end() { finished_ = true; }

  bool finished() const { return finished_; }
  bool message_started() const { return message_started_; }
  const std::string& model() const { return model_; }
  openai_chat::ToolCallExtras& extras() const { return *extras_; }

 private:
  enum class Open : std::uint8_t { None, Text, ToolUse };
  struct ToolBlock {
    std::uint64_t block = 0;
    std::string id;
  };

  void message_start(const json::Value* chunk, std::string& out);
  std::uint64_t start_block(Open kind, std::string& out);
  void stop_block(std::string& out);
  void text_delta(std::uint64_t index, std::string_view text, std::string& out);
  void tool_calls(const json::Value& calls, std::string& out);

  std::string model_;
  openai_chat::ToolCallExtras* extras_;
  Open open_ = Open::None;
  std::uint64_t open_index_ = 0;
  std::uint64_t next_block_index_ = 0;
  std::map<std::uint64_t, ToolBlock> tool_blocks_;
  std::optional<std::string_view> stop_reason_;  // one of the static stop reason words
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  bool message_started_ = false;
  bool finished_ = false;
};

// Turns a provider's chat-completions reply, read by read, into the Anthropic reply: an event
// stream for a streamed reply, one message object for a whole one. Each call appends what it
// produces to `out`; nothing appended means nothing to send yet.
class AnthropicReplyTranslator {
 public:
  AnthropicReplyTranslator(std::string model, bool streaming, openai_chat::ToolCallExtras& extras)
      : state_(std::move(model), extras), streaming_(streaming) {}

  // One read of the upstream body.
  void feed(std::string_view chunk, std::string& out);
  // The upstream ended: the closing events of a stream, or the translated whole reply (the
  // buffered bytes unchanged when they are not JSON).
  void finish(std::string& out);

  bool finished() const { return state_.finished(); }

 private:
  void handle_line(std::string_view line, std::string& out);

  AnthropicStreamState state_;
  std::string buffer_;      // streams: the unfinished line; whole replies: everything so far
  json::ParseArena arena_;  // the value of the line being translated
  bool streaming_;
};

}  // namespace vurn_core::translate::anthropic
