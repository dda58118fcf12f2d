#pragma once

// Tool-output compaction: long tool outputs in a request's "messages" are shortened before the
// request is forwarded (when TESSARYN_COMPACT_TOOL_OUTPUT is on), keeping the head and putting a
// one-line note in place of what was left out. A unified diff keeps its first 15 hunks, search
// output ("path:line:text") its first 30 matches, long text its first 30 and last 15 lines, and
// anything else its first 1500 and last 500 bytes. Outputs of 1024 bytes or less stay as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace vurn_core::serve {

// A line that looks like a search match: a non-empty name, ":", one or more ASCII digits, ":".
bool is_match_line(std::string_view line);

// Shortens one text in place; whether it changed (only when the result is shorter).
bool compact_tool_output_text(std::string& text);

// Shortens the tool outputs of a request body in place; whether any was shortened.
bool compact_tool_outputs(json::Value& body);

// The compacted body (its compact JSON bytes and its value) when something was shortened and the
// bytes come out shorter than the `received_length` bytes the client sent; nothing otherwise.
std::optional<std::pair<std::string, json::Value>> compact_request_tool_outputs(const json::Value& body,
                                                                                std::size_t received_length);

}  // namespace vurn_core::serve
