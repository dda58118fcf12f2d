/*
 * Renames a damaged state file to a name beside it and logs one warning, worded by whether the
 * rename worked; a failed rename is only logged, not returned.
 */
#include "core/state/damaged.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/foundation/error.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::state::files {

void set_aside_damaged(const std::filesystem::path& path, std::string_view why, std::string_view target) {
  std::filesystem::path aside = path;
  aside += ".damaged";
  const bool kept = ::rename(path.c_str(), aside.c_str()) == 0;
  // Taken right after the rename, since the string work below may change errno. It means something
  // only when `kept` is false.
  const int move_errno = errno;
  const std::string name = path.filename().string();
  if (kept) {
    LOG_WARN(target, fmt::format("{} is damaged; kept aside as {} and counted as empty", name, aside.filename().string()),
             {"path", path}, {"error", std::string(why)});
  } else {
    LOG_WARN(target, fmt::format("{} is damaged and counted as empty; it couldn't be moved aside", name),
             {"path", path}, {"error", std::string(why)}, {"move_error", CoreError::io_errno(move_errno)});
  }
}

}  // namespace vurn_core::state::files
