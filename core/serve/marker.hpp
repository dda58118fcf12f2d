#pragma once

// A fixed text looked for in many short texts, such as every event of a reply stream. The skip
// table (Boyer-Moore-Horspool) is built once, so that a look takes a few steps per event; a search
// led by the text's first character stops at every quote of a JSON event instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vurn_core::serve {

class Marker {
 public:
  // `text`: 1 to 255 bytes, outliving the marker (a literal).
  constexpr explicit Marker(std::string_view text) : text_(text) {
    skip_.fill(static_cast<std::uint8_t>(text.size()));
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      skip_[static_cast<unsigned char>(text[i])] = static_cast<std::uint8_t>(text.size() - 1 - i);
    }
  }

  // Whether `s` holds the text.
  bool in(std::string_view s) const noexcept {
    const std::size_t m = text_.size();
    if (s.size() < m) return false;
    const char last = text_[m - 1];
    // The byte before the last is looked at before the rest: a JSON marker ends with a quote,
    // which most of the text's quotes match.
    const std::size_t before = m >= 2 ? m - 2 : 0;
    for (std::size_t i = 0; i <= s.size() - m;) {
      const char c = s[i + m - 1];
      if (c == last && s[i + before] == text_[before] && std::memcmp(s.data() + i, text_.data(), m - 1) == 0) {
        return true;
      }
      i += skip_[static_cast<unsigned char>(c)];
    }
    return false;
  }

 private:
  std::string_view text_;
  std::array<std::uint8_t, 256> skip_{};
};

}  // namespace vurn_core::serve
