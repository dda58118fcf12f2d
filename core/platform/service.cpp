#include "core/platform/service.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/runtime/process.hpp"

namespace vurn_core::platform::service {

namespace {

constexpr std::chrono::seconds kSystemdRunLimit{10};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void install_service_files(const std::filesystem::path&, bool) {}

Result<void, CoreError> relaunch_with_systemd_run(const std::filesystem::path& root,
                                                  const std::vector<std::string>& args) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(CoreError::io(ec));
  process::Command command("systemd-run", {"--user", "--collect", "--quiet", "--setenv=TESSARYN_ROOT=" + root.string(),
                                           self.string()});
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto out = process::run_with_timeout(command, kSystemdRunLimit);
  if (!out) return fail(CoreError::other("systemd-run could not be run or did not answer in time"));
  if (!out->exited || out->code != 0) {
    auto text = trimmed(out->stderr);
    if (text.empty()) text = fmt::format("systemd-run ended with code {}", out->code);
    return fail(CoreError::other(std::move(text)));
  }
  return Result<void, CoreError>{};
}

}  // namespace vurn_core::platform::service
