/*
 * Scalar readers for status values: the number readers hand over to the shared typed reader, while
 * a word is looked up in the caller's list and comes back as an index.
 */
#include "vurn_core/daemon/status/read.hpp"

namespace vurn_core::daemon::status::read {

using state::json_read::invalid_type;

ReadResult<std::uint8_t> read_u8(const json::Value& v, Mode mode) {
  return state::json_read::read_as<std::uint8_t>(v, mode);
}

ReadResult<double> read_f64(const json::Value& v, Mode mode) { return state::json_read::read_as<double>(v, mode); }

ReadResult<json::Value> read_any(const json::Value& v, Mode) { return json::plain(v); }

ReadResult<std::size_t> read_word(const json::Value& v, std::span<const std::string_view> words,
                                  Mode mode) {
  if (!v.is_string()) return fail(invalid_type(v, "variant identifier", mode));
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Exact comparison; if a word is listed twice, the lower index wins.
    if (words[i] == v.as_string()) return i;
  }
  return fail(state::json_read::unknown_variant(v.as_string(), words, v, mode));
}

}  // namespace vurn_core::daemon::status::read
