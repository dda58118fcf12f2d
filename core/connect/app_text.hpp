#pragma once

// Small helpers the apps' integrations share: texts with "{}" places, context sizes as the notes
// say them, and values at key paths of a JSON document.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vurn_core::connect {

// A template with "{}" places filled in order.
std::string app_text(std::string_view templ, std::initializer_list<std::string_view> values);
// The value at a key path of a JSON document; null when a step is missing or no object.
const json::Value* value_at(const json::Value& doc, std::initializer_list<std::string_view> keys);
std::optional<std::string> string_at(const json::Value& doc, std::initializer_list<std::string_view> keys);

// "{}K" with (tokens + 512) / 1024; below 1024 the exact count, "256 tokens".
std::string kilo_tokens(std::uint64_t tokens);

}  // namespace vurn_core::connect
