#include "core/translate/openai_responses.hpp"

#include <charconv>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/foundation/log.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/uuid.hpp"
#include "core/translate/openai_chat/lines.hpp"

namespace vurn_core::translate::openai_responses {

namespace {

using json::Value;

constexpr const char* kTarget = "vurn_core::serve::openai_responses::translate";
constexpr std::string_view kTooLarge = "the cloud reply was too large to translate";
constexpr std::string_view kProviderFailed = "the cloud provider failed";
constexpr std::string_view kBroke = "the connection to the cloud provider broke during the reply";
constexpr std::string_view kUnfinished = "the cloud reply ended before it finished";

const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::optional<std::string_view> text_member(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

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
  if (!type || (*type != "function" && *type != "custom")) return;
  const bool custom = *type == "custom";
  auto name = text_member(tool, "name");
  if (!name || name->empty()) return;

  std::string base(*name);
  if (name_space && (top_level.contains(base) || out.names.contains(base))) base = *name_space + "__" + base;
  std::string chat = base;
  for (unsigned n = 2; out.names.contains(chat); ++n) chat = base + "_" + std::to_string(n);

  std::string description(text_member(tool, "description").value_or(""));
  Value parameters;
  if (custom) {
    const Value* format = tool.find("format");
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
  out.names.emplace(std::move(chat), ToolOrigin{std::string(*name), name_space, custom});
}

}  // namespace

json::Value empty_parameters_schema() { return json::object({{"type", "object"}, {"properties", json::object()}}); }

ChatTools responses_tools_to_chat(const json::Value& tools) {
  ChatTools out;
  if (!tools.is_array()) return out;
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
    std::optional<std::string> name_space;
    if (auto n = text_member(t, "name")) name_space = std::string(*n);
    const Value* inner = t.find("tools");
    if (inner == nullptr || !inner->is_array()) continue;
    for (const Value& tool : inner->elements()) tool_to_chat(tool, name_space, top_level, out);
  }
  return out;
}

std::string chat_tool_name(const ChatTools& tools, std::string_view name, const std::optional<std::string>& name_space) {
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
  return [] { return runtime::new_uuid_v4(); };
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
    if (parsed) inner = text_member(*parsed, "input");
    if (inner) input = *inner;
    return json::object({{"type", "custom_tool_call"},
                         {"id", id},
                         {"status", "completed"},
                         {"call_id", call_id},
                         {"name", found->second.name},
                         {"input", input}});
  }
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

// ---- Requests -----------------------------------------------------------------------------------

namespace {

bool is_tool_output(std::string_view kind) {
  return kind == "function_call_output" || kind == "custom_tool_call_output";
}

Value user_message(Value content) { return json::object({{"role", "user"}, {"content", std::move(content)}}); }

// The chat content of a user message: parts when an image is among them, else the text.
Value user_content(const Value* content) {
  if (content != nullptr && content->is_array()) {
    bool image = false;
    for (const Value& part : content->elements()) {
      if (responses_image_part_to_chat(part)) {
        image = true;
        break;
      }
    }
    if (image) {
      Value parts = Value::array();
      for (const Value& part : content->elements()) {
        if (auto p = responses_content_part_to_chat(part)) parts.push_back(std::move(*p));
      }
      return parts;
    }
  }
  return Value(responses_content_text(content));
}

Value tool_call(const Value& item, std::string_view kind, const ChatTools& tools) {
  std::string_view name = text_member(item, "name").value_or("");
  std::optional<std::string> name_space;
  if (auto ns = text_member(item, "namespace")) name_space = std::string(*ns);
  std::string arguments;
  if (kind == "function_call") {
    arguments = text_member(item, "arguments").value_or("{}");
  } else {
    arguments = json::write_compact(json::object({{"input", text_member(item, "input").value_or("")}}));
  }
  return json::object({{"id", text_member(item, "call_id").value_or("")},
                       {"type", "function"},
                       {"function", json::object({{"name", chat_tool_name(tools, name, name_space)},
                                                  {"arguments", std::move(arguments)}})}});
}

std::optional<Value> chat_tool_choice(const Value& choice, const ChatTools& tools) {
  if (choice.is_string()) {
    std::string_view word = choice.as_string();
    if (word == "auto" || word == "none" || word == "required") return Value(word);
    return std::nullopt;
  }
  auto name = text_member(choice, "name");
  if (!name) return std::nullopt;
  std::optional<std::string> name_space;
  if (auto ns = text_member(choice, "namespace")) name_space = std::string(*ns);
  return json::object(
      {{"type", "function"}, {"function", json::object({{"name", chat_tool_name(tools, *name, name_space)}})}});
}

std::optional<Value> response_format(const Value& request) {
  const Value* text = member(request, "text");
  const Value* format = text != nullptr ? member(*text, "format") : nullptr;
  auto type = format != nullptr ? text_member(*format, "type") : std::nullopt;
  if (!type) return std::nullopt;
  if (*type == "json_object") return json::object({{"type", "json_object"}});
  if (*type != "json_schema") return std::nullopt;
  const Value* name = format->find("name");
  const Value* schema = format->find("schema");
  Value inner = json::object({{"name", name != nullptr ? json::plain(*name) : Value("output")},
                              {"schema", schema != nullptr ? json::plain(*schema) : Value::object()}});
  if (const Value* strict = format->find("strict")) inner.push_member("strict", json::plain(*strict));
  return json::object({{"type", "json_schema"}, {"json_schema", std::move(inner)}});
}

std::optional<std::string_view> reasoning_effort(const Value& request, std::string_view off_word) {
  const Value* reasoning = member(request, "reasoning");
  auto effort = reasoning != nullptr ? text_member(*reasoning, "effort") : std::nullopt;
  if (!effort) return std::nullopt;
  if (*effort == "low") return "low";
  if (*effort == "medium") return "medium";
  if (*effort == "high" || *effort == "xhigh") return "high";
  if (*effort == "none" || *effort == "minimal") return off_word;
  return std::nullopt;
}

}  // namespace

std::string responses_content_text(const json::Value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->as_string());
  std::string text;
  if (!content->is_array()) return text;
  bool first = true;
  for (const Value& part : content->elements()) {
    auto t = text_member(part, "text");
    if (!t) continue;
    if (!first) text += "\n\n";
    text += *t;
    first = false;
  }
  return text;
}

std::optional<json::Value> responses_image_part_to_chat(const json::Value& part) {
  if (text_member(part, "type") != std::optional<std::string_view>("input_image")) return std::nullopt;
  auto url = text_member(part, "image_url");
  if (!url) return std::nullopt;
  return json::object({{"type", "image_url"}, {"image_url", json::object({{"url", *url}})}});
}

std::optional<json::Value> responses_content_part_to_chat(const json::Value& part) {
  auto type = text_member(part, "type");
  if (type && (*type == "text" || *type == "input_text" || *type == "output_text")) {
    const Value* text = part.find("text");
    if (text == nullptr) return std::nullopt;
    return json::object({{"type", "text"}, {"text", json::plain(*text)}});
  }
  return responses_image_part_to_chat(part);
}

json::Value responses_input_to_messages(const json::Value& request, const ChatTools& tools) {
  std::vector<std::string> system_texts;
  Value messages = Value::array();
  Value pending_parts = Value::array();
  if (auto instructions = text_member(request, "instructions"); instructions && !instructions->empty()) {
    system_texts.emplace_back(*instructions);
  }

  const Value* input = member(request, "input");
  const Value string_item =
      input != nullptr && input->is_string() ? json::object({{"role", "user"}, {"content", json::plain(*input)}}) : Value();
  std::span<const Value> items;
  if (input != nullptr && input->is_string()) {
    items = std::span<const Value>(&string_item, 1);
  } else if (input != nullptr && input->is_array()) {
    items = input->elements();
  }

  for (const Value& item : items) {
    std::string_view kind = text_member(item, "type").value_or("message");
    if (!is_tool_output(kind) && !pending_parts.empty()) {
      messages.push_back(user_message(std::move(pending_parts)));
      pending_parts = Value::array();
    }
    if (kind == "message") {
      std::string_view role = text_member(item, "role").value_or("user");
      const Value* content = member(item, "content");
      if (role == "system" || role == "developer") {
        std::string text = responses_content_text(content);
        if (messages.empty()) {
          system_texts.push_back(std::move(text));
        } else {
          messages.push_back(user_message(Value(text)));
        }
      } else if (role == "assistant") {
        std::string text = responses_content_text(content);
        if (!text.empty()) messages.push_back(json::object({{"role", "assistant"}, {"content", text}}));
      } else {
        messages.push_back(user_message(user_content(content)));
      }
    } else if (kind == "function_call" || kind == "custom_tool_call") {
      Value call = tool_call(item, kind, tools);
      Value* last = messages.empty() ? nullptr : &messages[messages.size() - 1];
      if (last != nullptr && text_member(*last, "role") == std::optional<std::string_view>("assistant")) {
        Value* calls = last->find("tool_calls");
        if (calls == nullptr) calls = &last->push_member("tool_calls", Value::array());
        calls->push_back(std::move(call));
      } else {
        messages.push_back(json::object(
            {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({std::move(call)})}}));
      }
    } else if (is_tool_output(kind)) {
      const Value* output = item.find("output");
      if (output != nullptr && output->is_array()) {
        for (const Value& part : output->elements()) {
          if (auto image = responses_image_part_to_chat(part)) pending_parts.push_back(std::move(*image));
        }
      }
      messages.push_back(json::object({{"role", "tool"},
                                       {"tool_call_id", text_member(item, "call_id").value_or("")},
                                       {"content", responses_content_text(output)}}));
    }
  }
  if (!pending_parts.empty()) messages.push_back(user_message(std::move(pending_parts)));
  if (!system_texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system_texts.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += system_texts[i];
    }
    messages.insert(0, json::object({{"role", "system"}, {"content", joined}}));
  }
  return messages;
}

json::Value responses_to_chat_request(const json::Value& request, const policy::CloudProvider& provider) {
  const Value* tools_value = member(request, "tools");
  ChatTools tools = responses_tools_to_chat(tools_value != nullptr ? *tools_value : Value());
  Value out = Value::object();
  if (const Value* model = member(request, "model")) out.push_member("model", json::plain(*model));
  out.push_member("messages", responses_input_to_messages(request, tools));
  if (!tools.tools.empty()) {
    if (const Value* choice = member(request, "tool_choice")) {
      if (auto c = chat_tool_choice(*choice, tools)) out.push_member("tool_choice", std::move(*c));
    }
    if (const Value* p = member(request, "parallel_tool_calls"); p != nullptr && p->is_bool() && !p->as_bool()) {
      out.push_member("parallel_tool_calls", false);
    }
    out.push_member("tools", std::move(tools.tools));
  }
  if (const Value* v = member(request, "max_output_tokens")) out.push_member(provider.max_tokens_field, json::plain(*v));
  if (const Value* v = member(request, "temperature")) out.push_member("temperature", json::plain(*v));
  if (const Value* v = member(request, "top_p")) out.push_member("top_p", json::plain(*v));
  if (auto format = response_format(request)) out.push_member("response_format", std::move(*format));
  if (const Value* s = member(request, "stream"); s != nullptr && s->is_bool() && s->as_bool()) {
    out.push_member("stream", true);
    if (provider.stream_usage) out.push_member("stream_options", json::object({{"include_usage", true}}));
  }
  if (provider.lowest_effort) {
    if (auto effort = reasoning_effort(request, *provider.lowest_effort)) out.push_member("reasoning_effort", *effort);
  }
  return out;
}

// ---- Replies ------------------------------------------------------------------------------------

namespace {

void append_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::optional<std::string_view> text_at(const Value& v, std::string_view pointer) {
  const Value* m = v.pointer(pointer);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::uint64_t count_at(const Value& usage, std::string_view pointer) {
  const Value* n = usage.pointer(pointer);
  return n != nullptr && n->is_u64() ? n->as_u64() : 0;
}

Value usage_object(const Value& usage) {
  std::uint64_t input = count_at(usage, "/prompt_tokens");
  std::uint64_t output = count_at(usage, "/completion_tokens");
  const Value* total = usage.find("total_tokens");
  std::uint64_t sum = total != nullptr && total->is_u64() ? total->as_u64()
                      : input > std::numeric_limits<std::uint64_t>::max() - output
                          ? std::numeric_limits<std::uint64_t>::max()
                          : input + output;
  return json::object(
      {{"input_tokens", input},
       {"input_tokens_details", json::object({{"cached_tokens", count_at(usage, "/prompt_tokens_details/cached_tokens")}})},
       {"output_tokens", output},
       {"output_tokens_details",
        json::object({{"reasoning_tokens", count_at(usage, "/completion_tokens_details/reasoning_tokens")}})},
       {"total_tokens", sum}});
}

bool cut_short(const std::optional<std::string>& finish_reason) {
  return finish_reason == "length" || finish_reason == "content_filter";
}

}  // namespace

ResponsesReplyTranslator::ResponsesReplyTranslator(ResponsesRequestInfo request, bool streaming, UuidSource uuid,
                                                   const runtime::Clock& clock)
    : request_(std::move(request)),
      uuid_(std::move(uuid)),
      response_id_(responses_item_id("resp", uuid_)),
      created_at_(runtime::unix_seconds(clock.wall_now())),
      streaming_(streaming) {}

// ---- Event writing ------------------------------------------------------------------------------

void ResponsesReplyTranslator::begin_event(std::string& out, std::string_view type) const {
  out += "event: ";
  out += type;
  out += "\ndata: {";
}

void ResponsesReplyTranslator::end_event(std::string& out, std::string_view type) {
  out += ",\"type\":\"";
  out += type;
  out += "\",\"sequence_number\":";
  append_u64(out, sequence_number_++);
  out += "}\n\n";
}

void ResponsesReplyTranslator::item_event(std::string& out, std::string_view type, const std::string& item_id,
                                          std::uint64_t output_index) {
  begin_event(out, type);
  out += "\"item_id\":";
  json::write_string(out, item_id);
  out += ",\"output_index\":";
  append_u64(out, output_index);
}

json::Value ResponsesReplyTranslator::response_object(std::string_view status) const {
  Value output = Value::array();
  output.reserve(output_.size());
  for (const Value& item : output_) output.push_back(item);
  Value response = json::object({{"id", response_id_},
                                 {"object", "response"},
                                 {"created_at", created_at_},
                                 {"status", status},
                                 {"model", request_.model},
                                 {"output", std::move(output)}});
  if (status == "incomplete" && cut_short(finish_reason_)) {
    response.push_member("incomplete_details",
                         json::object({{"reason", *finish_reason_ == "length" ? "max_output_tokens" : "content_filter"}}));
  }
  if (usage_ && status != "in_progress") response.push_member("usage", usage_object(*usage_));
  if (status == "failed" && error_) response.push_member("error", *error_);
  return response;
}

void ResponsesReplyTranslator::response_event(std::string& out, std::string_view type, std::string_view status) {
  begin_event(out, type);
  out += "\"response\":";
  json::write(response_object(status), out);
  end_event(out, type);
}

void ResponsesReplyTranslator::created_events(std::string& out) {
  if (created_sent_) return;
  created_sent_ = true;
  response_event(out, "response.created", "in_progress");
  response_event(out, "response.in_progress", "in_progress");
}

void ResponsesReplyTranslator::item_added(const json::Value& item, std::uint64_t output_index, std::string& out) {
  begin_event(out, "response.output_item.added");
  out += "\"output_index\":";
  append_u64(out, output_index);
  out += ",\"item\":";
  json::write(item, out);
  end_event(out, "response.output_item.added");
}

void ResponsesReplyTranslator::item_done(json::Value item, std::uint64_t output_index, std::string& out) {
  begin_event(out, "response.output_item.done");
  out += "\"output_index\":";
  append_u64(out, output_index);
  out += ",\"item\":";
  json::write(item, out);
  end_event(out, "response.output_item.done");
  if (output_.size() < output_index + 1) output_.resize(output_index + 1);
  output_[output_index] = std::move(item);
}

void ResponsesReplyTranslator::close_message(std::string& out) {
  if (!open_message_) return;
  OpenText item = std::move(*open_message_);
  open_message_.reset();
  item_event(out, "response.output_text.done", item.item_id, item.output_index);
  out += ",\"content_index\":0,\"text\":";
  json::write_string(out, item.text);
  end_event(out, "response.output_text.done");
  item_event(out, "response.content_part.done", item.item_id, item.output_index);
  out += ",\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":";
  json::write_string(out, item.text);
  out += ",\"annotations\":[]}";
  end_event(out, "response.content_part.done");
  item_done(responses_message_item(item.item_id, item.text), item.output_index, out);
}

void ResponsesReplyTranslator::close_reasoning(std::string& out) {
  if (!open_reasoning_) return;
  OpenText item = std::move(*open_reasoning_);
  open_reasoning_.reset();
  item_event(out, "response.reasoning_summary_text.done", item.item_id, item.output_index);
  out += ",\"summary_index\":0,\"text\":";
  json::write_string(out, item.text);
  end_event(out, "response.reasoning_summary_text.done");
  item_event(out, "response.reasoning_summary_part.done", item.item_id, item.output_index);
  out += ",\"summary_index\":0,\"part\":{\"type\":\"summary_text\",\"text\":";
  json::write_string(out, item.text);
  out += "}";
  end_event(out, "response.reasoning_summary_part.done");
  item_done(json::object({{"type", "reasoning"},
                          {"id", item.item_id},
                          {"summary", json::array({json::object({{"type", "summary_text"}, {"text", item.text}})})}}),
            item.output_index, out);
}

void ResponsesReplyTranslator::fail(std::string_view message, std::string& out) {
  finished_ = true;
  error_ = json::object({{"code", "server_error"}, {"message", message}});
  if (!streaming_) {
    json::write(json::object({{"error", *error_}}), out);
    return;
  }
  created_events(out);
  response_event(out, "response.failed", "failed");
}

bool ResponsesReplyTranslator::count(std::size_t bytes, std::string& out) {
  translated_bytes_ = bytes > std::numeric_limits<std::uint64_t>::max() - translated_bytes_
                          ? std::numeric_limits<std::uint64_t>::max()
                          : translated_bytes_ + bytes;
  if (translated_bytes_ <= kMaxTranslatedReply) return true;
  LOG_WARN(kTarget, "cloud reply too large to translate; cut short");
  fail(kTooLarge, out);
  return false;
}

// ---- Stream chunks ------------------------------------------------------------------------------

bool ResponsesReplyTranslator::tool_call_piece(const json::Value& entry, std::uint64_t position, std::string& out) {
  std::uint64_t key = position;
  if (const Value* i = member(entry, "index"); i != nullptr && i->is_u64()) key = i->as_u64();
  auto found = tool_calls_.find(key);
  if (found == tool_calls_.end()) {
    close_reasoning(out);
    close_message(out);
    OpenToolCall call;
    call.output_index = next_output_index_++;
    call.item_id = responses_item_id("fc", uuid_);
    if (auto id = text_member(entry, "id"); id && !id->empty()) {
      call.call_id = *id;
    } else {
      call.call_id = responses_item_id("call", uuid_);
    }
    call.name = text_at(entry, "/function/name").value_or("");
    Value item = responses_tool_call_item(request_, call.item_id, call.call_id, call.name, "");
    call.custom = item.find("type")->as_string() == "custom_tool_call";
    item.set("status", "in_progress");
    item_added(item, call.output_index, out);
    found = tool_calls_.emplace(key, std::move(call)).first;
  }
  auto piece = text_at(entry, "/function/arguments");
  if (!piece || piece->empty()) return true;
  if (!count(piece->size(), out)) return false;
  OpenToolCall& call = found->second;
  call.arguments += *piece;
  if (call.custom) return true;
  item_event(out, "response.function_call_arguments.delta", call.item_id, call.output_index);
  out += ",\"delta\":";
  json::write_string(out, *piece);
  end_event(out, "response.function_call_arguments.delta");
  return true;
}

bool ResponsesReplyTranslator::translate_choice(const json::Value& choice, std::string& out) {
  const Value* delta = member(choice, "delta");
  if (delta != nullptr) {
    if (auto reasoning = chat_reasoning_text(*delta)) {
      if (!open_reasoning_) {
        close_message(out);
        OpenText item{responses_item_id("rs", uuid_), {}, next_output_index_++};
        item_added(json::object({{"type", "reasoning"}, {"id", item.item_id}, {"summary", json::array()}}),
                   item.output_index, out);
        item_event(out, "response.reasoning_summary_part.added", item.item_id, item.output_index);
        out += ",\"summary_index\":0,\"part\":{\"type\":\"summary_text\",\"text\":\"\"}";
        end_event(out, "response.reasoning_summary_part.added");
        open_reasoning_ = std::move(item);
      }
      if (!count(reasoning->size(), out)) return false;
      open_reasoning_->text += *reasoning;
      item_event(out, "response.reasoning_summary_text.delta", open_reasoning_->item_id, open_reasoning_->output_index);
      out += ",\"summary_index\":0,\"delta\":";
      json::write_string(out, *reasoning);
      end_event(out, "response.reasoning_summary_text.delta");
    }
    if (auto text = text_member(*delta, "content"); text && !text->empty()) {
      if (!open_message_) {
        close_reasoning(out);
        OpenText item{responses_item_id("msg", uuid_), {}, next_output_index_++};
        item_added(json::object({{"type", "message"},
                                 {"id", item.item_id},
                                 {"role", "assistant"},
                                 {"status", "in_progress"},
                                 {"content", json::array()}}),
                   item.output_index, out);
        item_event(out, "response.content_part.added", item.item_id, item.output_index);
        out += ",\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":\"\",\"annotations\":[]}";
        end_event(out, "response.content_part.added");
        open_message_ = std::move(item);
      }
      if (!count(text->size(), out)) return false;
      open_message_->text += *text;
      item_event(out, "response.output_text.delta", open_message_->item_id, open_message_->output_index);
      out += ",\"content_index\":0,\"delta\":";
      json::write_string(out, *text);
      end_event(out, "response.output_text.delta");
    }
    if (const Value* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
      std::uint64_t position = 0;
      for (const Value& entry : calls->elements()) {
        if (!tool_call_piece(entry, position++, out)) return false;
      }
    }
  }
  if (auto finish = text_member(choice, "finish_reason")) finish_reason_ = std::string(*finish);
  return true;
}

void ResponsesReplyTranslator::translate_chunk(const json::Value& chunk, std::string& out) {
  if (finished_) return;
  if (!chunk.is_object()) {
    created_events(out);
    return;
  }
  if (const Value* error = chunk.find("error")) {
    fail(text_member(*error, "message").value_or(kProviderFailed), out);
    return;
  }
  created_events(out);
  if (const Value* usage = chunk.find("usage"); usage != nullptr && usage->is_object()) usage_ = json::plain(*usage);
  const Value* choices = chunk.find("choices");
  if (choices == nullptr || !choices->is_array()) return;
  for (const Value& choice : choices->elements()) {
    if (!translate_choice(choice, out)) return;
  }
}

void ResponsesReplyTranslator::finish_stream(std::string& out) {
  if (finished_) return;
  created_events(out);
  close_reasoning(out);
  close_message(out);
  std::map<std::uint64_t, OpenToolCall> calls = std::move(tool_calls_);
  tool_calls_.clear();
  const bool incomplete = cut_short(finish_reason_);
  if (!incomplete) {
    for (auto& [key, call] : calls) {
      std::string_view arguments = blank(call.arguments) ? std::string_view("{}") : std::string_view(call.arguments);
      Value item = responses_tool_call_item(request_, call.item_id, call.call_id, call.name, arguments);
      if (!call.custom) {
        item_event(out, "response.function_call_arguments.done", call.item_id, call.output_index);
        out += ",\"arguments\":";
        json::write_string(out, arguments);
        end_event(out, "response.function_call_arguments.done");
      }
      item_done(std::move(item), call.output_index, out);
    }
  }
  if (incomplete) {
    response_event(out, "response.incomplete", "incomplete");
  } else {
    response_event(out, "response.completed", "completed");
  }
  finished_ = true;
}

// ---- Whole replies ------------------------------------------------------------------------------

void ResponsesReplyTranslator::translate_whole(std::string& out) {
  finished_ = true;
  auto parsed = json::parse(pending_);
  if (!parsed || !parsed->is_object() || !parsed->contains("choices")) {
    out += pending_;
    pending_.clear();
    return;
  }
  const Value& reply = *parsed;
  const Value* choices = reply.find("choices");
  const Value* choice = choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  const Value* message = choice != nullptr ? member(*choice, "message") : nullptr;
  if (message != nullptr) {
    if (auto reasoning = chat_reasoning_text(*message)) {
      output_.push_back(json::object(
          {{"type", "reasoning"},
           {"id", responses_item_id("rs", uuid_)},
           {"summary", json::array({json::object({{"type", "summary_text"}, {"text", *reasoning}})})}}));
    }
    if (auto text = text_member(*message, "content"); text && !text->empty()) {
      output_.push_back(responses_message_item(responses_item_id("msg", uuid_), *text));
    }
  }
  if (auto finish = choice != nullptr ? text_member(*choice, "finish_reason") : std::nullopt) {
    finish_reason_ = std::string(*finish);
  }
  const Value* calls = message != nullptr ? member(*message, "tool_calls") : nullptr;
  if (!cut_short(finish_reason_) && calls != nullptr && calls->is_array()) {
    for (const Value& call : calls->elements()) {
      std::string item_id = responses_item_id("fc", uuid_);
      std::string_view call_id = text_member(call, "id").value_or(item_id);
      std::string_view arguments = text_at(call, "/function/arguments").value_or("");
      if (blank(arguments)) arguments = "{}";
      output_.push_back(responses_tool_call_item(request_, item_id, call_id, text_at(call, "/function/name").value_or(""),
                                                 arguments));
    }
  }
  if (const Value* usage = reply.find("usage"); usage != nullptr && usage->is_object()) usage_ = json::plain(*usage);
  json::write(response_object(cut_short(finish_reason_) ? "incomplete" : "completed"), out);
  pending_.clear();
}

// ---- Reply translator ---------------------------------------------------------------------------

void ResponsesReplyTranslator::handle_line(std::string_view line, std::string& out) {
  std::string_view payload;
  switch (openai_chat::read_event_line(line, payload)) {
    case openai_chat::LineKind::Other:
      return;
    case openai_chat::LineKind::Done:
      finish_stream(out);
      return;
    case openai_chat::LineKind::Data:
      break;
  }
  // The members translate_chunk() reads.
  static constexpr std::string_view kRead[] = {"choices", "usage", "error"};
  if (auto value = openai_chat::parse_event_payload(payload, kRead, arena_)) translate_chunk(*value, out);
}

void ResponsesReplyTranslator::feed(std::string_view chunk, std::string& out) {
  if (finished_) return;
  if (pending_.size() + chunk.size() > kMaxTranslatedReply) {
    LOG_WARN(kTarget, "cloud reply too large to translate; cut short");
    pending_.clear();
    pending_.shrink_to_fit();
    fail(kTooLarge, out);
    return;
  }
  if (!streaming_) {
    pending_.append(chunk);
    return;
  }
  // Lines are handled straight from the chunk; only an unfinished line is kept.
  std::string_view rest = chunk;
  if (!pending_.empty()) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(rest);
      return;
    }
    pending_.append(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    std::string line = std::move(pending_);
    pending_.clear();
    handle_line(line, out);
  }
  while (!finished_) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      pending_.assign(rest);
      return;
    }
    handle_line(rest.substr(0, nl), out);
    rest.remove_prefix(nl + 1);
  }
  pending_.clear();
}

bool ResponsesReplyTranslator::upstream_failed(std::string& out) {
  if (!streaming_ || finished_) {
    finished_ = true;
    return false;
  }
  fail(kBroke, out);
  return true;
}

void ResponsesReplyTranslator::finish(std::string& out) {
  if (finished_) return;
  if (!streaming_) {
    translate_whole(out);
    return;
  }
  if (!finish_reason_) {
    fail(kUnfinished, out);
  } else {
    finish_stream(out);
  }
}

}  // namespace vurn_core::translate::openai_responses
