#include "vurn_core/daemon/status/read.hpp"

#include <fmt/core.h>

namespace vurn_core::daemon::status::read {

using state::json_read::error_at;
using state::json_read::invalid_type;
using state::json_read::invalid_value;

ReadResult<void> Fields::require(std::size_t i) const {
  if (seen(i)) return {};
  if (array_) {
    return fail(error_at(fmt::format("invalid length {}, expected {} with {} {}", i, expected_,
                                     names_.size(), names_.size() == 1 ? "element" : "elements"),
                         value_, mode_));
  }
  return fail(state::json_read::missing_field(names_[i], value_, mode_));
}

ReadResult<void> Fields::require_in_array(std::size_t i) const {
  if (!array_) return {};
  return require(i);
}

ReadError Fields::duplicate(std::string_view key, const json::Value& at) const {
  return error_at(fmt::format("duplicate field `{}`", key), at, mode_);
}

ReadError Fields::trailing(const json::Value& at) const {
  return error_at("trailing characters", at, mode_);
}

ReadResult<std::uint8_t> read_u8(const json::Value& v, Mode mode) {
  if (!v.is_integer()) return fail(invalid_type(v, "u8", mode));
  if (v.is_negative() || v.as_u64() > 255) return fail(invalid_value(v, "u8", mode));
  return static_cast<std::uint8_t>(v.as_u64());
}

ReadResult<double> read_f64(const json::Value& v, Mode mode) {
  if (!v.is_number()) return fail(invalid_type(v, "f64", mode));
  return v.as_double();
}

ReadResult<json::Value> read_any(const json::Value& v, Mode) { return json::plain(v); }

ReadResult<std::size_t> read_word(const json::Value& v, std::span<const std::string_view> words,
                                  Mode mode) {
  if (!v.is_string()) return fail(invalid_type(v, "variant identifier", mode));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == v.as_string()) return i;
  }
  return fail(state::json_read::unknown_variant(v.as_string(), words, v, mode));
}

}  // namespace vurn_core::daemon::status::read
