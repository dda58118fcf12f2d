#pragma once

// Runs the built `tessaryn` as a process in a folder of the test's, with variables of its own on
// top of the test's environment and the data-root and install variables taken out; its two
// outputs kept (read after it ended: they are small); and a home for it with a service-manager
// stand-in.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/root.hpp"
#include "core/runtime/child.hpp"
#include "tests/support/built.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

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

// A home with a systemctl stand-in that logs its arguments to systemctl.log beside it; with the
// file `no-manager` there no user manager answers (show-environment fails, as systemctl does
// without one); with the file `complain` every other call fails, saying why on its standard error
// as systemctl does.
struct ServiceHome {
  TempDir dir;
  std::filesystem::path home = dir.path() / "home", bin = dir.path() / "bin";
  ProgramEnv env;
  ServiceHome() {
    std::filesystem::create_directories(home);
    const std::string at = dir.path().string();
    put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + at +
                               "/systemctl.log\"\n"
                               "if [ \"$2\" = show-environment ] && [ -e \"" +
                               at +
                               "/no-manager\" ]; then exit 1; fi\n"
                               "if [ \"$2\" != show-environment ] && [ -e \"" +
                               at +
                               "/complain\" ]; then\n"
                               "  echo \"Failed to $2 unit: Unit file tessaryn.service does not exist.\" >&2\n"
                               "  echo 'Failed to connect to bus: No medium found' >&2; exit 1\nfi\n");
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    env = {{"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
           {"SHELL", "/bin/bash"},
           {"PATH", bin.string() + ":/usr/bin:/bin"}};
  }
  ProgramRan run(const std::filesystem::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root.string()});
    return run_tessaryn(args, env, dir.path());
  }
  std::filesystem::path unit() const { return home / ".config/systemd/user/tessaryn.service"; }
};

// Every entry under `dir` with its bytes (folders as "<dir>", links as where they lead); the
// agent's log, whose lines differ from run to run, by its name only.
inline std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path(), type_ec).string();
    } else if (it->is_directory(type_ec)) {
      out[rel] = "<dir>";
    } else {
      out[rel] = it->path().filename() == "agent.log" ? std::string("<log>") : slurp(it->path());
    }
  }
  return out;
}

// The program with the kill library, ended at its nth file operation.
inline ProgramRan run_cut_at(int n, const std::vector<std::string>& args, ProgramEnv env,
                             const std::filesystem::path& dir) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  env.push_back({"LD_PRELOAD", vurn_test::built::kill_at()});
  env.push_back({"VURN_KILL_AT", std::to_string(n)});
  env.push_back({"ASAN_OPTIONS", asan});
  return run_tessaryn(args, env, dir);
}

// The portable image (this build) started as a person starts it, windowless, on `root` with
// `env` and then `more` set, both its outputs appended to `output`; killed if dropped running.
inline std::optional<vurn_core::runtime::Child> start_image(const ProgramEnv& env,
                                                            const std::filesystem::path& root,
                                                            const std::filesystem::path& output,
                                                            const ProgramEnv& more = {}) {
  namespace rt = vurn_core::runtime;
  rt::ChildCommand c;
  c.program = vurn_test::built::tessaryn();
  c.env = env;
  for (auto [name, port] : {std::pair{"TESSARYN_SERVE_PORT", free_port_run(1)},
                            std::pair{"TESSARYN_LLM_BACKEND_PORT", free_port_run(1)},
                            std::pair{"TESSARYN_LLAMA_SERVER_BASE_PORT", free_port_run(kModelServerPorts)},
                            std::pair{"TESSARYN_CLAUDE_GATEWAY_PORT", free_port_run(1)}}) {
    c.env.emplace_back(name, std::to_string(port));
  }
  c.env.insert(c.env.end(), {{"TESSARYN_ROOT", root.string()},
                             {"APPIMAGE", vurn_test::built::tessaryn()},
                             {"TESSARYN_API_BASE", "http://127.0.0.1:9"},
                             {"TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9"}});
  c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "TESSARYN_BIN_DIR", "TESSARYN_DEV_RUN"};
  c.env.insert(c.env.end(), more.begin(), more.end());
  c.stderr_target = *rt::Stdio::append_to(output);
  c.stdout_target = *rt::Stdio::append_to(output);
  c.kill_on_drop = true;
  auto child = rt::spawn_child(c);
  if (!child) return std::nullopt;
  return std::move(*child);
}

// Whether the agent on `root` has logged its start.
inline bool agent_started(const std::filesystem::path& root) {
  return slurp(vurn_core::logs_dir(root) / "agent.log").find("tessaryn daemon starting") != std::string::npos;
}

}  // namespace vurn_test
