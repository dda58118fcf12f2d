#pragma once

// Runs the built `tessaryn` as a process in a folder of the test's, with variables of its own on
// top of the test's environment and the data-root and install variables taken out; its two
// outputs kept (read after it ended: they are small).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/child.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"

namespace vurn_test {

using ProgramEnv = std::vector<std::pair<std::string, std::string>>;

struct ProgramRan {
  int code = -1;
  std::string out;
  std::string err;
};

// `launcher` runs the program in its stead with its own words first ("setpriv", "--reuid=...").
inline ProgramRan run_tessaryn(const std::vector<std::string>& args, const ProgramEnv& env,
                               const std::filesystem::path& dir, const std::vector<std::string>& launcher = {}) {
  namespace rt = vurn_core::runtime;
  rt::ChildCommand c;
  c.program = vurn_test::built::tessaryn();
  c.args = args;
  if (!launcher.empty()) {
    c.args.insert(c.args.begin(), c.program);
    c.args.insert(c.args.begin(), launcher.begin() + 1, launcher.end());
    c.program = launcher.front();
  }
  c.env = env;
  c.env_remove = {"TESSARYN_ROOT", "TESSARYN_BIN_DIR", "APPIMAGE", "TESSARYN_DEV_RUN"};
  const std::filesystem::path out = dir / ".out", err = dir / ".err";
  c.stdout_target = *rt::Stdio::append_to(out);
  c.stderr_target = *rt::Stdio::append_to(err);
  auto child = rt::spawn_child(c);
  ProgramRan r;
  if (!child) return r;
  auto status = child->wait_blocking();
  r.code = status && status->exited ? status->code : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace vurn_test
