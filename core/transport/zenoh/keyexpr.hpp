#pragma once

// Zenoh key expressions: '/'-separated non-empty chunks; a chunk "*" stands for one chunk, "**"
// for any number of chunks (none included), "$*" inside a chunk for any text within it.

#include <string_view>

namespace vurn_core::transport::zenoh::keyexpr {

// True when `expr` is a key expression in Zenoh's canonical form: not empty, no empty chunk (so
// no leading, trailing or doubled '/'), no '#' or '?', '$' only in "$*", '*' only as a chunk "*" or
// "**" or inside "$*", and none of the forms Zenoh writes otherwise ("**/**", "**/*", a chunk "$*").
bool is_valid(std::string_view expr);

// True when the key `key` (without wildcards) is one of the keys `expr` stands for.
bool matches(std::string_view expr, std::string_view key);

}  // namespace vurn_core::transport::zenoh::keyexpr
