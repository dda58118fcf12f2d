#pragma once

// Version comparison of the self-update.

#include <string_view>

namespace vurn_core::update {

// True when `first` is a newer version than `second`; false otherwise, equal versions included.
// Surrounding white space, leading "v" characters and everything from "+" on are ignored. The
// numeric major, minor and patch parts decide first; with equal numbers a version without a
// pre-release part ("-beta.1") is newer than one with it, and two pre-release parts are ordered by
// their dot-separated identifiers (numeric ones by value and below alphanumeric ones). Missing or
// unreadable numeric parts count as 0. Never fails.
bool compare_versions(std::string_view first, std::string_view second) noexcept;

}  // namespace vurn_core::update
