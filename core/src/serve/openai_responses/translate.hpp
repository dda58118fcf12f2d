#pragma once

// OpenAI Responses over chat-completions destinations: the tools of a Responses request as chat
// function tools with names unique within the request, the map that turns the backend's tool
// calls back into the tools the client declared, and the builders of the reply's output items.
//
// Nothing here fails: tools of unknown kinds or without a usable name are left out silently.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vurn_core/json/value.hpp"

namespace vurn_core::serve::openai_responses {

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

}  // namespace vurn_core::serve::openai_responses
