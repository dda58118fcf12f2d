#include "core/connect/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/foundation/user_file.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

Result<void, CoreError> write_atomic(const fs::path& path, std::string_view text, bool owner_only) {
  auto written = write_file_atomic(path, text, owner_only);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<std::optional<std::string>, CoreError> read_file_if_exists(const fs::path& path) {
  return read_user_file_if_exists(path);
}

bool read_file_in_pieces(const fs::path& path, const std::function<bool(std::string_view)>& each) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kUserFileLimit)
    return false;
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece(kPiece, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    total += static_cast<std::uint64_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (total > kUserFileLimit) return false;
    if (!each(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return true;
  }
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::optional<FileStamp>(FileStamp{}) : std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

Result<void, CoreError> write_connect_file(const fs::path& path, std::string_view text) {
  return write_atomic(path, text, true);
}

Result<void, CoreError> write_shared_connect_file(const fs::path& path, std::string_view text) {
  return write_atomic(path, text, false);
}

Result<void, ConditionalWriteError> write_app_file_step(const fs::path& path, std::string_view text,
                                                        const WriteConditions& conditions) {
  return write_file_atomic_with_mode(path, text, false, true, conditions);
}

Result<void, CoreError> remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(CoreError::io_errno(errno));
}

Result<void, CoreError> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(CoreError::io_errno(errno));
  flush_parent_folder(to);
  return {};
}

void flush_parent_folder(const fs::path& path) noexcept {
  const fs::path parent = path.parent_path();
  (void)flush_folder(parent.empty() ? fs::path(".") : parent);
}

Result<int, CoreError> open_lock_file(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(CoreError::io(ec));
  const fs::path file = folder / name;
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  return fd;
}

bool may_be_own_app_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

bool remove_empty_folder(const fs::path& folder) { return ::rmdir(folder.c_str()) == 0; }

Result<fs::path, CoreError> final_link_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return fail(CoreError::io_errno(errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return fail(CoreError::io(ec));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fail(CoreError::io_errno(ELOOP));
}

void sweep_app_file_temporaries(const fs::path& path) noexcept {
  sweep_stale_temp_siblings_of(path);
  // The writes went beside the file a link leads to (a dotfiles folder, often kept in git).
  if (auto target = final_link_target(path); target && *target != path) sweep_stale_temp_siblings_of(*target);
}

}  // namespace vurn_core::connect
