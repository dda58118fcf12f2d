#pragma once

// The normal absolute form of a path, the form in which a data root (or a file under it) is
// matched to what names it: a unit, an entry, a link, a record. The root itself is used as given
// everywhere else.

#include <filesystem>

namespace vurn_core {

// Made absolute against the current folder, then ".", "..", repeated separators and a trailing
// one taken out, all lexically (links are not followed, nothing is read).
std::filesystem::path normal_path(const std::filesystem::path& path);
// Whether two spellings name the same path in that form ("/a/root/", "/a/x/../root", "/a/root").
bool same_normal_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vurn_core
