#pragma once

// The error of every JSON operation: a message in the reader family's wording, and where in the
// text it was found.

#include <cstddef>
#include <string>
#include <string_view>

namespace vurn_core::json {

struct Error {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The message without position, e.g. "missing field `id`".
  std::string message;
  // Byte index into the source text that the position is computed from (the line/column of this
  // index is what gets shown); npos when the fault has no place in a text (values built in code).
  std::size_t offset = npos;
  // 1-based line and the column (bytes of the line before `offset`); 0 when unknown. Filled by
  // parse(), read_text() and locate().
  std::size_t line = 0;
  std::size_t column = 0;

  // The full text: the message, then " at line L column C" when the position is known.
  std::string text() const;

  // Computes line and column from `offset` against the text the value was parsed from.
  Error& locate(std::string_view source);

  bool operator==(const Error&) const = default;
};

// Makes an error whose position is the byte index `offset` of the source text (npos: none).
Error make_error(std::string message, std::size_t offset = Error::npos);

}  // namespace vurn_core::json
