/*
 * Reads a whole file through POSIX calls in 16 KiB steps, passing the errno of a failed open or
 * read back to the caller.
 */
#include "core/state/files.hpp"


#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vurn_core::state::files {

Result<std::string, CoreError> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's value is saved first.
      const int err = errno;
      ::close(fd);
      return fail(CoreError::io_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vurn_core::state::files
