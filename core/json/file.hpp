#pragma once

// Saving JSON documents: the document is rendered pretty (two-space indent, no newline at the end)
// and replaces the file atomically (write_file_atomic).
//
// A document is a json::Value, or a type with a `to_json(json::Writer&, const T&)` found by
// argument-dependent lookup. That writer returns void, or Result<void, json::Error> when it can
// refuse to render (the file is then left untouched and the error is Json).

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/foundation/error.hpp"
#include "core/json/json.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::json {

namespace detail {
// Replaces `target` with `bytes` atomically; a failure is Io.
Result<void, CoreError> replace_json_file(const std::filesystem::path& target, std::string_view bytes,
                                          bool owner_only);
}  // namespace detail

Result<void, CoreError> write_json_file(const std::filesystem::path& target, const json::Value& value,
                                        bool owner_only);

template <class T>
Result<void, CoreError> write_json_file(const std::filesystem::path& target, const T& document,
                                        bool owner_only) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out, json::Style::Pretty);
  using R = decltype(to_json(writer, document));
  if constexpr (std::is_void_v<R>) {
    to_json(writer, document);
  } else {
    auto rendered = to_json(writer, document);
    if (!rendered) return fail(CoreError::json(rendered.error().text()));
  }
  return detail::replace_json_file(target, out, owner_only);
}

}  // namespace vurn_core::json
