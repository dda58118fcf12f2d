#pragma once

// The strict parser: one JSON value, optionally surrounded by blanks (space, tab, line feed,
// carriage return); nesting up to 128 arrays and objects; strings must be valid UTF-8. Error texts
// and positions follow the usual strict reader conventions ("EOF while parsing a value at line 1
// column 0", "trailing characters at line 1 column 3", ...).

#include <cstddef>
#include <span>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::json {

inline constexpr unsigned max_depth = 128;

// Parses the whole text; anything but blanks after the value is "trailing characters".
Result<Value, Error> parse(std::string_view text);

// What a parse may build, for a reader of text from outside whose value can cost many times the
// text (`[[],[],...]` is 3 bytes an element in the text and 48 in memory). The parse counts the
// bytes it asks the allocator for, the value's blocks and its own working space, and asks
// `extend` each time the count passes the bound it has: the new bound (at least `used`), or less
// to stop the parse with kAllowanceExceeded. The first call comes with the first byte counted.
class ParseAllowance {
 public:
  virtual std::size_t extend(std::size_t used) = 0;

 protected:
  ~ParseAllowance() = default;
};
inline constexpr const char* kAllowanceExceeded = "the value needs more memory than it is allowed";

// `parse` within an allowance.
Result<Value, Error> parse(std::string_view text, ParseAllowance& allowance);

// Parses the whole text as `parse` does, with the same checks and errors, but builds only the
// top-level members named in `names` when the text is an object: every other member is checked
// and skipped, so the result is the object with just those members, in their order. Anything but
// an object comes back whole. For a reader that wants a few members of a large document.
Result<Value, Error> parse_picked(std::string_view text, std::span<const std::string_view> names);

namespace detail {
struct ArenaAccess;
}

// Room for the value of one parse at a time, for a reader that parses many small texts in turn
// (the chunks of a stream): the value's blocks are cut from a few larger ones that are kept from
// parse to parse, and none is freed on its own. The value is only read, and lasts until the next
// parse into the same arena or the arena's end; a copy of any part of it is an ordinary value.
class ParseArena {
 public:
  ParseArena() = default;
  // A move takes the blocks along and drops the value.
  ParseArena(ParseArena&& o) noexcept : blocks_(o.blocks_), at_(o.at_), end_(o.end_) {
    o.blocks_ = nullptr;
    o.at_ = o.end_ = nullptr;
  }
  ParseArena& operator=(ParseArena&& o) noexcept;
  ~ParseArena();

 private:
  friend struct detail::ArenaAccess;
  struct Block {
    Block* next;  // the block cut before this one
    std::size_t size;
  };
  Block* blocks_ = nullptr;  // the newest first
  char* at_ = nullptr;
  char* end_ = nullptr;
  alignas(Value) unsigned char root_[sizeof(Value)];
};

// `parse_picked` into `arena`, dropping the value of the arena's parse before.
Result<const Value*, Error> parse_picked(std::string_view text, std::span<const std::string_view> names,
                                         ParseArena& arena);

// Parses the value at the start of `text` (after blanks) and stores in `end` the index just after
// it; what follows is not looked at. Errors carry line and column.
Result<Value, Error> parse_prefix(std::string_view text, std::size_t& end);

// The index of the first byte of `text` that starts or continues an invalid UTF-8 sequence (the
// parser's own check: overlong forms, surrogates and code points above U+10FFFF are invalid);
// npos when the text is valid.
std::size_t find_invalid_utf8(std::string_view text) noexcept;

// Checks that only blanks follow `end`; otherwise the "trailing characters" error with its
// position.
Result<void, Error> check_trailing(std::string_view text, std::size_t end);

}  // namespace vurn_core::json
