#pragma once

// Reading chat-completions event streams: a line ends at a line feed, is decoded as UTF-8 with
// invalid sequences replaced and trimmed of white space; only "data:" lines count.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/json/parse.hpp"
#include "core/json/value.hpp"

namespace vurn_core::translate::openai_chat {

enum class LineKind : unsigned char { Other, Data, Done };

// The length in bytes of the white space character (in the Unicode sense: ASCII space, tab to
// carriage return, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) that `s` starts with; 0 when it starts with none.
std::size_t unicode_space_at(std::string_view s) noexcept;

// Classifies one line (without its line feed). For a data line, `payload` is the text after
// "data:", trimmed, pointing into `line`.
LineKind read_event_line(std::string_view line, std::string_view& payload);
// The JSON value of a data payload, read with invalid UTF-8 sequences replaced; nullptr when it is
// not JSON. Of an object, only the top-level members named in `members` are built (the rest is
// checked and skipped, as json::parse_picked does): a translator names the ones it reads. The
// value is built in `arena` and lasts until its next parse.
const json::Value* parse_event_payload(std::string_view payload, std::span<const std::string_view> members,
                                       json::ParseArena& arena);

}  // namespace vurn_core::translate::openai_chat
