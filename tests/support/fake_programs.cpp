#include "tests/support/fake_programs.hpp"

#include <cerrno>

namespace vurn_test {

namespace vc = vurn_core;

std::vector<std::string> FakePrograms::lines() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) {
    std::string line;
    for (const auto& word : c.argv) {
      if (!line.empty()) line += ' ';
      line += word;
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::optional<FakePrograms::Answer> FakePrograms::record(const vc::runtime::process::Command& command, Way way,
                                                         std::chrono::nanoseconds limit) {
  std::lock_guard lk(mu_);
  Call call;
  call.argv.push_back(command.program);
  call.argv.insert(call.argv.end(), command.args.begin(), command.args.end());
  call.env = command.env;
  call.way = way;
  call.limit = limit;
  std::string line;
  for (const auto& word : call.argv) line += (line.empty() ? "" : " ") + word;
  calls_.push_back(std::move(call));
  if (auto by_line = line_answers_.find(line); by_line != line_answers_.end()) return by_line->second;
  auto it = answers_.find(command.program);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

vc::Result<vc::platform::ProgramExit, vc::CoreError> FakePrograms::run(const vc::runtime::process::Command& command,
                                                                        vc::platform::ProgramOutput output) {
  using O = vc::platform::ProgramOutput;
  Way way = Way::Run;
  if (output == O::Capture) way = Way::Capture;
  if (output == O::Answer) way = Way::Answer;
  if (output == O::Null) way = Way::Null;
  auto a = record(command, way, {});
  if (!a) return vc::fail(vc::CoreError::io_errno(ENOENT));
  if (a->start_error) return vc::fail(vc::CoreError::io_errno(a->start_error));
  vc::platform::ProgramExit exit;
  exit.status.exited = a->signal == 0;
  exit.status.code = a->code;
  exit.status.signal = a->signal;
  if (output == O::Capture || output == O::Answer) exit.stdout = a->stdout;
  exit.stderr = a->stderr;
  return exit;
}

std::optional<vc::runtime::process::ProcessOutput> FakePrograms::run_with_timeout(const vc::runtime::process::Command& command,
                                                                         std::chrono::nanoseconds limit,
                                                                         vurn_core::runtime::Clock&) {
  auto a = record(command, Way::WithLimit, limit);
  if (!a || a->start_error || a->timed_out) return std::nullopt;
  vc::runtime::process::ProcessOutput out;
  out.exited = a->signal == 0;
  out.code = a->code;
  out.stdout = a->stdout;
  return out;
}

vc::Result<void, vc::CoreError> FakePrograms::start_detached(const vc::runtime::process::Command& command) {
  auto a = record(command, Way::Detached, {});
  // The detached start runs the program itself, which a test names by its path: it starts unless
  // the table says otherwise.
  if (a && a->start_error) return vc::fail(vc::CoreError::io_errno(a->start_error));
  return {};
}

}  // namespace vurn_test
