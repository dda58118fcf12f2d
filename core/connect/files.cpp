#include "core/connect/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/state/files.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// The crash seam counts the process's file steps and ends the process itself, so it is the
// process's, not one agent's.
std::atomic<std::uint64_t> g_steps{0};
// The step number that ends the process; 0 when the seam is inert.
std::atomic<std::uint64_t> g_end_at{0};

[[noreturn]] void end_now() noexcept {
  ::raise(SIGKILL);
  ::_exit(137);
}

// Counts one step; true when the seam chose it as the last.
bool step_is_last() noexcept {
  const std::uint64_t n = g_steps.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t end_at = g_end_at.load(std::memory_order_relaxed);
  return end_at != 0 && n == end_at;
}

void step() noexcept {
  if (step_is_last()) end_now();
}

// The second step of a write: a kill here leaves the filled sibling that the writer had not yet
// renamed.
void mid_write_step(const fs::path& target, std::string_view text, bool owner_only) noexcept {
  if (!step_is_last()) return;
  (void)write_temp_sibling(target, text, owner_only, true);
  end_now();
}

Result<void, CoreError> write_atomic(const fs::path& path, std::string_view text, bool owner_only) {
  step();
  mid_write_step(path, text, owner_only);
  auto written = write_file_atomic(path, text, owner_only);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

Result<std::optional<std::string>, CoreError> read_file_if_exists(const fs::path& path) {
  auto text = state::files::read_all(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (state::files::is_missing(text.error())) return std::optional<std::string>();
  return fail(std::move(text).error());
}

Result<void, CoreError> write_connect_file(const fs::path& path, std::string_view text) {
  return write_atomic(path, text, true);
}

Result<void, CoreError> write_shared_connect_file(const fs::path& path, std::string_view text) {
  return write_atomic(path, text, false);
}

Result<void, ConditionalWriteError> write_app_file_step(const fs::path& path, std::string_view text,
                                                        const WriteConditions& conditions) {
  step();
  mid_write_step(path, text, false);
  return write_file_atomic_with_mode(path, text, false, true, conditions);
}

Result<void, CoreError> remove_file_if_exists(const fs::path& path) {
  step();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(CoreError::io_errno(errno));
}

Result<void, CoreError> rename_file(const fs::path& from, const fs::path& to) {
  step();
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

bool remove_empty_folder(const fs::path& folder) {
  step();
  return ::rmdir(folder.c_str()) == 0;
}

void end_process_at_file_step(std::optional<std::uint64_t> n) noexcept {
  if (!n || *n == 0) {
    g_end_at.store(0, std::memory_order_relaxed);
    return;
  }
  g_end_at.store(g_steps.load(std::memory_order_relaxed) + *n, std::memory_order_relaxed);
}

std::uint64_t file_steps_taken() noexcept { return g_steps.load(std::memory_order_relaxed); }

}  // namespace vurn_core::connect
