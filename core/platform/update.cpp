#include "core/platform/update.hpp"

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vurn_core::platform::update {

Result<void, CoreError> run_update_boot_guard(const std::filesystem::path&) { return {}; }

std::optional<UpdateRecord> load_update_record(const std::filesystem::path&) { return std::nullopt; }

boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> fetch_latest_version(control::ControlApi&) {
  co_return fail(CoreError::other(std::string(kUpdatesUnavailable)));
}

boost::asio::awaitable<Result<std::optional<std::string>, std::string>> stage_update(control::ControlApi&, bool) {
  co_return fail(std::string(kUpdatesUnavailable));
}

void confirm_update_healthy(const std::filesystem::path&) {}

Result<void, CoreError> commit_staged_update(const std::filesystem::path&) {
  return fail(CoreError::other(std::string(kUpdatesUnavailable)));
}

std::string error_chain_text(const CoreError& error) {
  std::string out = error.text();
  for (const auto& cause : error.http_causes()) {
    if (out.find(cause) != std::string::npos) continue;  // the text already names it
    out += ": ";
    out += cause;
  }
  return out;
}

CoreError reexec_as_run() {
  for (int fd = 3; fd < 1024; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return CoreError::io_errno(errno);
  self[n] = '\0';
  std::vector<char*> argv{self, const_cast<char*>("run"), nullptr};
  ::execv(self, argv.data());
  return CoreError::io_errno(errno);
}

}  // namespace vurn_core::platform::update
