#pragma once

// Reading chat-completions event streams: a line ends at a line feed, is decoded as UTF-8 with
// invalid sequences replaced and trimmed of white space; only "data:" lines count.

#include <optional>
#include <string_view>

#include "core/json/value.hpp"

namespace vurn_core::serve::openai_chat {

enum class LineKind : unsigned char { Other, Data, Done };

// Classifies one line (without its line feed). For a data line, `payload` is the text after
// "data:", trimmed, pointing into `line`.
LineKind read_event_line(std::string_view line, std::string_view& payload);
// The JSON value of a data payload, read with invalid UTF-8 sequences replaced; none when it is
// not JSON.
std::optional<json::Value> parse_event_payload(std::string_view payload);

}  // namespace vurn_core::serve::openai_chat
