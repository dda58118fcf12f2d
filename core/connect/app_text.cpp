/*
 * Stateless helpers that fill text templates, walk key paths in a JSON document and word token
 * counts; string_at rests on value_at and turns its null, or a value that is no string, into
 * nullopt.
 */
#include "core/connect/app_text.hpp"

namespace vurn_core::connect {

std::string app_text(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    // Once the values run out, a later "{}" stays as written: "{} of {}" with only "a" gives "a of
    // {}". Inserted values are not scanned for places.
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

const json::Value* value_at(const json::Value& doc, std::initializer_list<std::string_view> keys) {
  // An empty path gives the document itself, so the result must not outlive it.
  const json::Value* v = &doc;
  for (auto k : keys) {
    if (!v->is_object()) return nullptr;
    v = v->find(k);
    if (!v) return nullptr;
  }
  return v;
}

std::optional<std::string> string_at(const json::Value& doc, std::initializer_list<std::string_view> keys) {
  const json::Value* v = value_at(doc, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::string kilo_tokens(std::uint64_t tokens) {
  // Rounded to thousands a small context would read "0K".
  if (tokens < 1024) return std::to_string(tokens) + (tokens == 1 ? " token" : " tokens");
  // Rounds to the nearest K, halves up: 1535 gives "1K", 1536 gives "2K".
  return std::to_string((tokens + 512) / 1024) + "K";
}

}  // namespace vurn_core::connect
