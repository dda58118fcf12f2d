#include "core/translate/engine_schemas.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vurn_core::translate {

namespace {

using json::Value;

constexpr std::array<std::string_view, 6> kSizeKeywords = {"maxLength", "minLength",     "maxItems",
                                                           "minItems",  "maxProperties", "minProperties"};
// And every keyword that may hold a limit, the pattern with its counts.
constexpr std::array<std::string_view, 7> kLimitKeywords = {
    "maxLength", "minLength", "maxItems", "minItems", "maxProperties", "minProperties", "pattern"};

// Keywords whose values are data, not schemas: a default object may well hold a member named
// "maxLength" that is the user's value, not a limit.
constexpr std::array<std::string_view, 5> kDataKeywords = {"default", "const", "enum", "examples", "example"};

template <std::size_t N>
bool one_of(std::string_view key, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (key == w) return true;
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The count of digits at `at` (none when there are none), moving `at` past them. A count stops
// growing once it is above the limit: a long one is just as much too large.
std::optional<std::uint64_t> count_at(std::string_view text, std::size_t& at) {
  if (at >= text.size() || !is_digit(text[at])) return std::nullopt;
  std::uint64_t n = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    if (n <= kEngineSchemaSizeLimit) n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  return n;
}

// Whether a regular expression holds a counted repetition ("{n}", "{n,}", "{n,m}") with a count
// above the limit. An escaped brace, and one in a character class, is a character.
bool repeats_too_often(std::string_view pattern) {
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '{') {
      std::size_t at = i + 1;
      const std::optional<std::uint64_t> low = count_at(pattern, at);
      if (!low) continue;
      std::optional<std::uint64_t> high;
      if (at < pattern.size() && pattern[at] == ',') high = count_at(pattern, ++at);
      if (at < pattern.size() && pattern[at] == '}' &&
          (*low > kEngineSchemaSizeLimit || high.value_or(0) > kEngineSchemaSizeLimit)) {
        return true;
      }
    }
  }
  return false;
}

// Whether the member `key` of a schema is a limit the engine cannot compile.
bool too_large(std::string_view key, const Value& v) {
  if (key == "pattern") return v.is_string() && repeats_too_often(v.as_string());
  if (!one_of(key, kSizeKeywords)) return false;
  if (v.is_u64()) return v.as_u64() > kEngineSchemaSizeLimit;
  if (v.is_float()) return v.as_double() > static_cast<double>(kEngineSchemaSizeLimit);
  return false;
}

// Walks a schema and everything below it but data. With `Apply` false it only answers whether a
// limit is too large; with `Apply` true it removes each such limit.
template <bool Apply, class V>
bool walk(V& schema) {
  bool found = false;
  if (schema.is_array()) {
    for (auto& e : schema.elements()) {
      found = walk<Apply>(e) || found;
      if (!Apply && found) return true;
    }
    return found;
  }
  if (!schema.is_object()) return false;
  for (auto& m : schema.members()) {
    const std::string_view key = m.key();
    if (too_large(key, m.value)) {
      if constexpr (!Apply) return true;
      found = true;
      continue;
    }
    if (one_of(key, kDataKeywords)) continue;
    found = walk<Apply>(m.value) || found;
    if (!Apply && found) return true;
  }
  if constexpr (Apply) {
    if (found) {
      for (std::string_view key : kLimitKeywords) {
        if (const Value* v = schema.find(key); v != nullptr && too_large(key, *v)) schema.erase(key);
      }
    }
  }
  return found;
}

// The schemas of one tool in any of the dialects' shapes.
template <bool Apply, class V>
bool walk_tool(V& tool) {
  if (!tool.is_object()) return false;
  bool found = false;
  for (std::string_view key : {"input_schema", "parameters"}) {
    if (auto* s = tool.find(key)) found = walk<Apply>(*s) || found;
  }
  if (auto* f = tool.find("function"); f != nullptr && f->is_object()) {
    if (auto* s = f->find("parameters")) found = walk<Apply>(*s) || found;
  }
  if (auto* nested = tool.find("tools"); nested != nullptr && nested->is_array()) {
    for (auto& t : nested->elements()) found = walk_tool<Apply>(t) || found;
  }
  return found;
}

// Where a request gives the schema of the reply itself, in each dialect's place: chat
// completions' "response_format" ("json_schema"."schema", or "schema" beside the "json_object"
// type) and the engine's own "json_schema" member, Responses' "text"."format"."schema", and
// Anthropic Messages' "output_format"."schema" and "output_config"."format"."schema". The first
// name is the body's member, the rest the path below it.
using SchemaPath = std::array<std::string_view, 3>;
constexpr std::array<SchemaPath, 6> kReplySchemaPaths = {{{"response_format", "json_schema", "schema"},
                                                          {"response_format", "schema", {}},
                                                          {"json_schema", {}, {}},
                                                          {"text", "format", "schema"},
                                                          {"output_format", "schema", {}},
                                                          {"output_config", "format", "schema"}}};
// The body's members that hold schemas: its tools, then the first names of the paths above.
constexpr std::array<std::string_view, 6> kSchemaMembers = {"tools", "response_format", "json_schema",
                                                            "text",  "output_format",   "output_config"};

// The member below `at` at `path` past its first name (its empty names end it), through objects
// only; none when one is missing.
template <class V>
V* below(V* at, const SchemaPath& path) {
  for (std::size_t i = 1; i < path.size() && !path[i].empty(); ++i) {
    if (!at->is_object()) return nullptr;
    at = at->find(path[i]);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Every schema of a request body the engine compiles: its tools' and its reply's. One pass over
// the body's members (a request is read on every request), each name as a lookup would find it:
// the last member of that name.
template <bool Apply, class V>
bool walk_body(V& body) {
  bool found = false;
  unsigned seen = 0;
  auto members = body.members();
  for (std::size_t i = members.size(); i-- > 0;) {
    const std::string_view key = members[i].key();
    std::size_t which = 0;
    while (which < kSchemaMembers.size() && kSchemaMembers[which] != key) ++which;
    if (which == kSchemaMembers.size() || (seen & (1u << which)) != 0) continue;
    seen |= 1u << which;
    auto* value = &members[i].value;
    if (which == 0) {
      if (!value->is_array()) continue;
      for (auto& t : value->elements()) {
        found = walk_tool<Apply>(t) || found;
        if (!Apply && found) return true;
      }
      continue;
    }
    for (const SchemaPath& path : kReplySchemaPaths) {
      if (path[0] != key) continue;
      if (auto* schema = below(value, path)) {
        found = walk<Apply>(*schema) || found;
        if (!Apply && found) return true;
      }
    }
  }
  return found;
}

}  // namespace

std::optional<json::Value> fit_schemas_for_engine(const json::Value& body) {
  if (!body.is_object() || !walk_body<false>(body)) return std::nullopt;
  Value out = json::plain(body);
  (void)walk_body<true>(out);
  return out;
}

}  // namespace vurn_core::translate
