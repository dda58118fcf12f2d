#pragma once

// Version texts as the self-update and the artifact store compare them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vurn_core::update {

struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The text after the first "-" (present and possibly empty), build metadata cut off.
  std::optional<std::string> pre;
  friend bool operator==(const ParsedVersion&, const ParsedVersion&) = default;
};

// Unicode white space trimmed, leading lower-case "v"s dropped ("V2.6.0" reads as 0), everything
// from "+" dropped, the pre-release split off at the first "-", and the core split at "." into
// major, minor and the rest. Each number is its piece's leading ASCII digits; a missing piece,
// one without a leading digit and one past 64 bits give 0. Never fails.
ParsedVersion parse_version(std::string_view text);

// True when `candidate` is strictly newer than `base`: numbers first, then a version without a
// pre-release above one with it, then the pre-releases' "."-separated identifiers in turn
// (numeric ones by length, then byte by byte, and below the others; the others byte by byte;
// a list that ends first is lower). Never fails.
bool compare_versions(std::string_view candidate, std::string_view base) noexcept;

}  // namespace vurn_core::update
