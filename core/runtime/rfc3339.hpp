#pragma once

// Wall-clock times read from RFC 3339 text, as Brennix and the analytics queue write them.

#include <optional>
#include <string_view>

#include "core/runtime/clock.hpp"

namespace vurn_core::runtime {

// An RFC 3339 time ("2026-12-15T04:05:11.5Z", "...+02:00"); none when it does not read. A time
// beyond what a clock time holds (about 292 years around 1970) reads as the nearest end.
std::optional<WallTime> parse_rfc3339(std::string_view text);

}  // namespace vurn_core::runtime
