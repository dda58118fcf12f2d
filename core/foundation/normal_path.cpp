/*
 * Brings paths to one lexical absolute spelling, so that comparing two of them needs no existing
 * file.
 */
#include "core/foundation/normal_path.hpp"

#include <system_error>

namespace vurn_core {

namespace fs = std::filesystem;

fs::path normal_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path normal = absolute.lexically_normal();
  // Lexical normalization keeps a trailing separator as an empty filename, so "/a/root/" steps up
  // to "/a/root".
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool same_normal_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || normal_path(a) == normal_path(b);
}

}  // namespace vurn_core
