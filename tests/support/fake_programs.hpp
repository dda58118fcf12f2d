#pragma once

// The stand-in for platform::Programs: records every command (its argument vector, the variables
// it sets and how it was run) and answers from a table by program name. A program the table does
// not name is missing (ENOENT), as systemctl and the desktop tools are on CI.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform/programs.hpp"

namespace vurn_test {

class FakePrograms final : public vurn_core::platform::Programs {
 public:
  struct Answer {
    int code = 0;            // the exit code
    std::string stdout;      // printed when captured
    std::string stderr;      // what it says on its standard error
    bool timed_out = false;  // run_with_timeout gives nothing
    int start_error = 0;     // errno when it cannot be started
    int signal = 0;          // killed by this signal instead of exiting

    static Answer exits(int code, std::string out = {}, std::string said = {}) {
      Answer a;
      a.code = code;
      a.stdout = std::move(out);
      a.stderr = std::move(said);
      return a;
    }
    static Answer times_out() {
      Answer a;
      a.timed_out = true;
      return a;
    }
    static Answer killed(int signal) {
      Answer a;
      a.signal = signal;
      return a;
    }
  };
  enum class Way { Run, Capture, Answer, Null, WithLimit, Detached };
  struct Call {
    std::vector<std::string> argv;  // the program and its arguments
    std::vector<std::pair<std::string, std::string>> env;
    Way way = Way::Run;
    std::chrono::nanoseconds limit{0};  // for WithLimit
  };

  // The answer for every later run of `program` (its name as given, without a folder).
  void answer(const std::string& program, Answer a) {
    std::lock_guard lk(mu_);
    answers_[program] = std::move(a);
  }
  // The answer for every later run of exactly this command line (the words joined by blanks, as
  // lines() gives them), before the answer by name.
  void answer_line(const std::string& line, Answer a) {
    std::lock_guard lk(mu_);
    line_answers_[line] = std::move(a);
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Each call's argument vector joined by blanks ("systemctl --user daemon-reload").
  std::vector<std::string> lines() const;
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  vurn_core::Result<vurn_core::platform::ProgramExit, vurn_core::CoreError> run(
      const vurn_core::runtime::process::Command& command, vurn_core::platform::ProgramOutput output) override;
  std::optional<vurn_core::runtime::process::ProcessOutput> run_with_timeout(const vurn_core::runtime::process::Command& command,
                                                                    std::chrono::nanoseconds limit,
                                                                    vurn_core::runtime::Clock& clock) override;
  vurn_core::Result<void, vurn_core::CoreError> start_detached(const vurn_core::runtime::process::Command& command) override;

 private:
  std::optional<Answer> record(const vurn_core::runtime::process::Command& command, Way way, std::chrono::nanoseconds limit);

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Answer> line_answers_;
  std::vector<Call> calls_;
};

}  // namespace vurn_test
