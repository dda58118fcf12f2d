#pragma once

// Small text helpers of the coding-app connection engine that other modules share.

#include <string_view>

namespace vurn_core::connect {

// True when `within` holds `text` as a contiguous run of bytes. An empty text is always
// contained; a text longer than `within` never is.
inline bool text_contains(std::string_view text, std::string_view within) noexcept {
  return within.find(text) != std::string_view::npos;
}

}  // namespace vurn_core::connect
