#pragma once

// What the language-model server refuses of a request's tool schemas. It compiles every tool's
// schema into a grammar for its sampler, and its grammar compiler takes no repetition of about two
// thousand or more; measured against the real server by bisection, the largest counts it takes:
//
//   "maxLength", "minLength"                        1999
//   "maxItems"                                      1998
//   "maxItems" over items that are limited too      1997
//   "minItems"                                      2000
//   a counted repetition in a "pattern"             1999 ("a{0,5000}" is refused; between, the
//                                                   count is taken as a string's length is)
//   "maxProperties", "minProperties"                2000 (not measured: the stand-in's older rule)
//
// Over one of them the whole request is answered 400 with kGrammarRefusal, on every route that
// takes tools, each reading them in its own shape: chat completions ("function"."parameters"),
// Responses ("parameters", and a namespace's "tools") and Anthropic Messages ("input_schema").
// The schema of the reply itself is compiled the same way on chat completions, from
// "response_format" ("json_schema"."schema" for the "json_schema" type, "schema" for the
// "json_object" type) and from the server's own "json_schema" member. Values that are data
// ("default", "const", "enum", "examples") are not compiled.
//
// Header-only: the engine programs' stand-in, which links only the agent's library, and the
// in-process stand-ins share it.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace vurn_test {

inline constexpr std::string_view kGrammarRefusal =
    R"({"error":{"code":400,"message":"Failed to initialize samplers: failed to parse grammar","type":"invalid_request_error"}})";

namespace engine_grammar {

inline bool one_of(std::string_view key, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (key == w) return true;
  }
  return false;
}

// A whole count (none for anything else); a float of a whole value counts as well.
inline std::optional<double> count_of(const vurn_core::json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_float()) return v->as_double();
  return std::nullopt;
}

inline bool has_size_keyword(const vurn_core::json::Value& schema) {
  if (!schema.is_object()) return false;
  for (std::string_view k : {"maxLength", "minLength", "maxItems", "minItems", "maxProperties", "minProperties"}) {
    if (count_of(schema.find(k))) return true;
  }
  return false;
}

// The largest count in a counted repetition of a regular expression ("{n}", "{n,}", "{n,m}"),
// escaped characters and character classes aside (each is taken whole by the first two
// alternatives, so a brace in them counts nothing); 0 when there is none.
inline double largest_repetition(std::string_view pattern) {
  static const std::regex kPieces(R"(\\.|\[(?:\\.|[^\]])*\]|\{([0-9]+)(?:,([0-9]*))?\})");
  double largest = 0;
  const std::string text(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPieces); it != std::sregex_iterator(); ++it) {
    for (std::size_t group : {1U, 2U}) {
      if ((*it)[group].length() > 0) largest = std::max(largest, std::stod((*it)[group].str()));
    }
  }
  return largest;
}

// Whether one schema (not looking below it) holds a limit the compiler refuses.
inline bool refused_here(const vurn_core::json::Value& schema) {
  auto over = [&](std::string_view key, double largest_taken) {
    const std::optional<double> n = count_of(schema.find(key));
    return n && *n > largest_taken;
  };
  const vurn_core::json::Value* items = schema.find("items");
  const bool limited_items = items != nullptr && has_size_keyword(*items);
  if (over("maxLength", 1999) || over("minLength", 1999) || over("minItems", 2000) ||
      over("maxItems", limited_items ? 1997 : 1998) || over("maxProperties", 2000) ||
      over("minProperties", 2000)) {
    return true;
  }
  const vurn_core::json::Value* pattern = schema.find("pattern");
  return pattern != nullptr && pattern->is_string() && largest_repetition(pattern->as_string()) > 1999;
}

inline bool refused(const vurn_core::json::Value& schema) {
  if (schema.is_array()) {
    for (const auto& e : schema.elements()) {
      if (refused(e)) return true;
    }
    return false;
  }
  if (!schema.is_object()) return false;
  if (refused_here(schema)) return true;
  for (const auto& m : schema.members()) {
    if (one_of(m.key(), {"default", "const", "enum", "examples", "example"})) continue;
    if (refused(m.value)) return true;
  }
  return false;
}

inline bool tool_refused(std::string_view path, const vurn_core::json::Value& tool) {
  if (!tool.is_object()) return false;
  const vurn_core::json::Value* schema = nullptr;
  if (path == "/v1/messages") {
    schema = tool.find("input_schema");
  } else if (path == "/v1/responses") {
    schema = tool.find("parameters");
    if (const auto* nested = tool.find("tools"); nested != nullptr && nested->is_array()) {
      for (const auto& t : nested->elements()) {
        if (tool_refused(path, t)) return true;
      }
    }
  } else {
    schema = tool.pointer("/function/parameters");
  }
  return schema != nullptr && refused(*schema);
}

// The schema a chat completions request gives for its reply, as the server takes it; none without.
inline const vurn_core::json::Value* reply_schema(const vurn_core::json::Value& body) {
  if (const auto* format = body.find("response_format"); format != nullptr && format->is_object()) {
    const auto* type = format->find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "json_schema")
      return format->pointer("/json_schema/schema");
    if (type != nullptr && type->is_string() && type->as_string() == "json_object") return format->find("schema");
    return nullptr;
  }
  return body.find("json_schema");
}

}  // namespace engine_grammar

// Whether the server refuses a request to `path` (a route that takes tools) with this body for
// one of its tool schemas or, on chat completions, for the schema of its reply.
inline bool engine_refuses_schemas(std::string_view path, const vurn_core::json::Value& body) {
  if (!body.is_object()) return false;
  if (const auto* tools = body.find("tools"); tools != nullptr && tools->is_array()) {
    for (const auto& t : tools->elements()) {
      if (engine_grammar::tool_refused(path, t)) return true;
    }
  }
  if (path != "/v1/chat/completions") return false;
  const auto* schema = engine_grammar::reply_schema(body);
  return schema != nullptr && engine_grammar::refused(*schema);
}

}  // namespace vurn_test
