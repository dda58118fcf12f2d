#include "core/translate/engine_schemas.hpp"

#include <array>
#include <string_view>

namespace vurn_core::translate {

namespace {

using json::Value;

constexpr std::array<std::string_view, 6> kSizeKeywords = {"maxLength", "minLength",     "maxItems",
                                                           "minItems",  "maxProperties", "minProperties"};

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

bool too_large(const Value& v) {
  if (v.is_u64()) return v.as_u64() > kEngineSchemaSizeLimit;
  if (v.is_float()) return v.as_double() > static_cast<double>(kEngineSchemaSizeLimit);
  return false;
}

// Walks a schema and everything below it but data. With `Apply` false it only answers whether a
// size keyword is too large; with `Apply` true it removes each such keyword.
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
    if (one_of(key, kSizeKeywords) && too_large(m.value)) {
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
      for (std::string_view key : kSizeKeywords) {
        if (const Value* v = schema.find(key); v != nullptr && too_large(*v)) schema.erase(key);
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

}  // namespace

std::optional<json::Value> fit_tool_schemas_for_engine(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const Value* tools = body.find("tools");
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  bool needed = false;
  for (const Value& t : tools->elements()) {
    if (walk_tool<false>(t)) {
      needed = true;
      break;
    }
  }
  if (!needed) return std::nullopt;
  Value out = json::plain(body);
  for (Value& t : out.find("tools")->elements()) (void)walk_tool<true>(t);
  return out;
}

}  // namespace vurn_core::translate
