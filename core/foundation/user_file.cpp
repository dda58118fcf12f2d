#include "core/foundation/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vurn_core {

namespace {

CoreError refusal(const std::filesystem::path& path, const char* what) {
  return CoreError::app_change("config_unreadable", path.string() + what);
}
CoreError not_regular(const std::filesystem::path& path) { return refusal(path, " isn't a regular file"); }
CoreError too_large(const std::filesystem::path& path) {
  return refusal(path, " is larger than 16 MiB; Vurn doesn't edit files this large");
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string, CoreError> read_user_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK opening a pipe waits for a writer that may never come; a regular file
  // reads the same either way.
  Fd f{-1};
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    if (errno == ENXIO) return fail(not_regular(path));  // a socket
    if (errno == ELOOP) return fail(refusal(path, " is a link that leads back to itself"));
    return fail(CoreError::io_errno(errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(CoreError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  if (static_cast<std::uint64_t>(st.st_size) > kUserFileLimit) return fail(too_large(path));
  // Read straight into the text, with a byte to spare so that the end is seen without growing it;
  // a file that grows while it is read gets more room.
  constexpr std::size_t kLimit = kUserFileLimit;
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, kLimit + 1));
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (got > kLimit) return fail(too_large(path));
  }
  out.resize(got);
  return out;
}

Result<std::optional<std::string>, CoreError> read_user_file_if_exists(const std::filesystem::path& path) {
  auto text = read_user_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().is_not_found()) return std::optional<std::string>();
  return fail(std::move(text).error());
}

}  // namespace vurn_core
