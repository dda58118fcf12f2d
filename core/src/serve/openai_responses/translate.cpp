/*
 * Flattens the tools of a Responses request into chat function tools and records, for each chat
 * name, the tool it came from. When the backend calls a tool, that map turns the chat name back
 * into the declared name, namespace and kind. The conversion and the request inspection run the
 * same code in request order, so both arrive at the same names for the same request. The remaining
 * helpers build output items and read reasoning text.
 */
#include "vurn_core/serve/openai_responses/translate.hpp"

#include <unordered_set>
#include <utility>

#include "vurn_core/json/parse.hpp"
#include "vurn_core/telemetry/analytics.hpp"

namespace vurn_core::serve::openai_responses {

namespace {

using json::Value;

// Gives nothing when the value is no object, the member is absent or it is not a string, so
// callers can probe any JSON without checking its shape. The view points into `v` and must not
// outlive it.
std::optional<std::string_view> text_member(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// A custom tool takes free text, but a chat function takes a JSON object, so the text travels in
// one required "input" string. responses_tool_call_item unwraps it again.
Value custom_parameters() {
  return json::object(
      {{"type", "object"},
       {"properties",
        json::object({{"input", json::object({{"type", "string"}, {"description", "The tool's input, as text."}})}})},
       {"required", json::array({"input"})}});
}

void tool_to_chat(const Value& tool, const std::optional<std::string>& name_space,
                  const std::unordered_set<std::string>& top_level, ChatTools& out) {
  auto type = text_member(tool, "type");
  // Passing this check also proves that `tool` is an object, which the find calls below rely on.
  if (!type || (*type != "function" && *type != "custom")) return;
  const bool custom = *type == "custom";
  auto name = text_member(tool, "name");
  if (!name || name->empty()) return;

  std::string base(*name);
  // The namespace is added only on a clash. With "search" at the top level, a "search" inside
  // "files" becomes "files__search"; without a clash it stays "search".
  if (name_space && (top_level.contains(base) || out.names.contains(base))) base = *name_space + "__" + base;
  std::string chat = base;
  // Numbers start at 2: if "files__search" is taken too, the next tries are "files__search_2" and
  // "files__search_3".
  for (unsigned n = 2; out.names.contains(chat); ++n) chat = base + "_" + std::to_string(n);

  std::string description(text_member(tool, "description").value_or(""));
  Value parameters;
  if (custom) {
    const Value* format = tool.find("format");
    // A chat function has no place for a grammar, so it is spelled out in the description. A
    // syntax of "lark" gives "The input follows this lark:" and then the definition; without a
    // definition nothing is added.
    if (format != nullptr && text_member(*format, "type") == std::optional<std::string_view>("grammar")) {
      if (auto definition = text_member(*format, "definition")) {
        description += "\n\nThe input follows this ";
        description += text_member(*format, "syntax").value_or("grammar");
        description += ":\n";
        description += *definition;
      }
    }
    parameters = custom_parameters();
  } else {
    const Value* p = tool.find("parameters");
    parameters = p != nullptr && p->is_object() ? json::plain(*p) : empty_parameters_schema();
  }
  out.tools.push_back(json::object(
      {{"type", "function"},
       {"function", json::object({{"name", chat}, {"description", description}, {"parameters", std::move(parameters)}})}}));
  // Comes after the push above because it moves `chat` away.
  out.names.emplace(std::move(chat), ToolOrigin{std::string(*name), name_space, custom});
}

}  // namespace

json::Value empty_parameters_schema() { return json::object({{"type", "object"}, {"properties", json::object()}}); }

ChatTools responses_tools_to_chat(const json::Value& tools) {
  ChatTools out;
  if (!tools.is_array()) return out;
  // Top-level names are gathered before any conversion, so a namespaced tool gives way to a
  // top-level one of the same name even when it is listed first.
  std::unordered_set<std::string> top_level;
  for (const Value& t : tools.elements()) {
    if (text_member(t, "type") == std::optional<std::string_view>("namespace")) continue;
    if (auto name = text_member(t, "name")) top_level.emplace(*name);
  }
  for (const Value& t : tools.elements()) {
    if (text_member(t, "type") != std::optional<std::string_view>("namespace")) {
      tool_to_chat(t, std::nullopt, top_level, out);
      continue;
    }
    // Stays empty when the namespace has no string name; its tools then get a number on a clash
    // instead of a prefix.
    std::optional<std::string> name_space;
    if (auto n = text_member(t, "name")) name_space = std::string(*n);
    const Value* inner = t.find("tools");
    if (inner == nullptr || !inner->is_array()) continue;
    for (const Value& tool : inner->elements()) tool_to_chat(tool, name_space, top_level, out);
  }
  return out;
}

std::string chat_tool_name(const ChatTools& tools, std::string_view name, const std::optional<std::string>& name_space) {
  // The map is keyed by chat name, so the reverse lookup scans it. Name and namespace must both
  // match.
  for (const auto& [chat, origin] : tools.names) {
    if (origin.name == name && origin.name_space == name_space) return chat;
  }
  return std::string(name);
}

ResponsesRequestInfo inspect_responses_request(const json::Value& request) {
  ResponsesRequestInfo info;
  if (!request.is_object()) return info;
  info.model = text_member(request, "model").value_or("");
  if (const Value* tools = request.find("tools")) info.tool_names = responses_tools_to_chat(*tools).names;
  return info;
}

UuidSource random_uuid_source() {
  return [] { return telemetry::analytics::new_uuid_v4(); };
}

std::string responses_item_id(std::string_view prefix, const UuidSource& uuid) {
  std::string id(prefix);
  id += '_';
  for (char c : uuid()) {
    if (c != '-') id += c;
  }
  return id;
}

json::Value responses_message_item(std::string_view id, std::string_view text) {
  return json::object(
      {{"type", "message"},
       {"id", id},
       {"role", "assistant"},
       {"status", "completed"},
       {"content", json::array({json::object({{"type", "output_text"}, {"text", text}, {"annotations", json::array()}})})}});
}

std::optional<std::string_view> chat_reasoning_text(const json::Value& message) {
  if (auto r = text_member(message, "reasoning_content"); r && !r->empty()) return r;
  if (auto r = text_member(message, "reasoning"); r && !r->empty()) return r;
  return std::nullopt;
}

json::Value responses_tool_call_item(const ResponsesRequestInfo& info, std::string_view id, std::string_view call_id,
                                     std::string_view chat_name, std::string_view arguments) {
  auto found = info.tool_names.find(std::string(chat_name));
  if (found != info.tool_names.end() && found->second.custom) {
    std::string_view input = arguments;
    auto parsed = json::parse(arguments);
    std::optional<std::string_view> inner;
    // A backend reply of {"input":"ls"} yields ls. Arguments that do not parse, or lack a string
    // "input", are passed on whole as the input.
    if (parsed) inner = text_member(*parsed, "input");
    if (inner) input = *inner;
    return json::object({{"type", "custom_tool_call"},
                         {"id", id},
                         {"status", "completed"},
                         {"call_id", call_id},
                         {"name", found->second.name},
                         {"input", input}});
  }
  // An undeclared name is passed through as the backend wrote it, and then no namespace is added
  // below.
  std::string_view name = found != info.tool_names.end() ? std::string_view(found->second.name) : chat_name;
  Value item = json::object({{"type", "function_call"},
                             {"id", id},
                             {"status", "completed"},
                             {"call_id", call_id},
                             {"name", name},
                             {"arguments", arguments}});
  if (found != info.tool_names.end() && found->second.name_space) item.push_member("namespace", *found->second.name_space);
  return item;
}

}  // namespace vurn_core::serve::openai_responses
