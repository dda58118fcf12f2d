#pragma once

// What the TOML reader refuses: its error, and the nesting limit that keeps a crafted text from
// exhausting the stack.

#include <cstddef>
#include <string>

namespace vurn_core::toml {

// Containers (tables, arrays, inline tables) nest at most this deep, the root table counting as one.
inline constexpr unsigned max_depth = 128;

struct ParseError {
  std::string message;
  std::size_t offset = 0;
  // 1-based line, column in bytes from 1.
  std::size_t line = 0;
  std::size_t column = 0;
  // "message at line L column C".
  std::string text() const;
};

}  // namespace vurn_core::toml
