#pragma once

// The request log (target vurn_core::requests): one DEBUG event for every attempt or skip of a
// destination, and one INFO event for how each forwarded reply ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/routing/placement.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::serve {

struct HeldReply;

inline constexpr const char* kRequestsTarget = "vurn_core::requests";

// Whole milliseconds, saturating; 0 for a negative duration.
std::uint64_t whole_ms(runtime::Duration d) noexcept;

// The error's "code", "status" or "type" text (1 to 64 letters, digits, "-", "." or "_") of an
// error reply body.
std::optional<std::string> reply_error_code(std::string_view body);

void log_request_outcome(const routing::Placement& placement, const json::Value* body, std::string_view message,
                         std::optional<std::string_view> reason, const HeldReply* reply,
                         std::optional<runtime::Duration> elapsed);

}  // namespace vurn_core::serve
