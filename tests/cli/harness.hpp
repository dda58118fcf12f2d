#pragma once

// Runs commands of the command line in the test's process: a temporary data root with the
// scripted agent on its control socket (when a test starts one), the fake Brennix on loopback
// behind a stored session, the two output streams kept, and a manual clock that the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/src/runner.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_agent.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "core/status/records.hpp"

namespace vurn_test {

namespace vc = vurn_core;
namespace rt = vurn_core::runtime;
namespace st = vurn_core::status;

// 2023-11-14 22:13:20 UTC, a wall time the expected texts count from.
inline constexpr std::int64_t kWallStart = 1700000000;

struct CliHarness {
  TempDir dir;
  rt::ManualClock clock{std::chrono::steady_clock::now(),
                        rt::WallTime(std::chrono::seconds(kWallStart))};
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  std::ostringstream out;
  std::ostringstream err;
  tessaryn::CliContext ctx{dir.path(), out, err, clock};
  std::optional<ScriptedAgent> agent;
  std::optional<FakeBrennix> brennix;

  const std::filesystem::path& root() const { return dir.path(); }
  double now() const { return static_cast<double>(kWallStart); }

  ScriptedAgent& start_agent() { return agent.emplace(dir.path()); }
  // The agent answers Status with `s` (every time, unless more steps are queued).
  ScriptedAgent& agent_with(const st::StatusSnapshot& s) {
    auto& a = agent ? *agent : start_agent();
    a.on(tessaryn::Request{tessaryn::Request::Status{}}, ScriptedAgent::answer(tessaryn::Reply{s}));
    return a;
  }

  // A stored session whose Brennix is the fake one.
  FakeBrennix& start_brennix() {
    auto& b = brennix.emplace(runtime.executor());
    store_session(b.base());
    return b;
  }
  void store_session(const std::string& api_url) {
    vc::state::session::Session s;
    s.identity.device_id = "dev";
    s.identity.api_key = "key";
    s.identity.api_url = api_url;
    ASSERT_TRUE(vc::state::session::write_session(s, dir.path()));
  }

  tessaryn::CommandResult run(tessaryn::CliCommand command) {
    return rt::block_on(runtime, tessaryn::run_cli_command(std::move(command), ctx));
  }

  // Runs the command while moving the clock by `step` whenever a timer due within `step` waits.
  tessaryn::CommandResult run_driven(tessaryn::CliCommand command, rt::Duration step, int* steps = nullptr) {
    auto h = rt::spawn(runtime, tessaryn::run_cli_command(std::move(command), ctx));
    int n = 0;
    while (!h.is_finished() && n < 1000000) {
      if (!clock.wait_for_timer_within(step, std::chrono::milliseconds(20))) continue;
      clock.advance(step);
      ++n;
    }
    if (steps) *steps = n;
    auto result = rt::block_on(runtime, h.join());
    return std::move(*result);
  }

  // The error text of a failed command ("" when it succeeded).
  static std::string error_of(const tessaryn::CommandResult& r) {
    if (r) return "";
    if (const auto* e = r.error().error()) return e->text();
    return *r.error().usage_text();
  }
};

// A status snapshot whose agent serves one language model: qwen3-coder ("Qwen3 Coder"), 131072
// tokens, calling tools.
inline st::StatusSnapshot serving_language_model() {
  st::StatusSnapshot s;
  st::ModelView m;
  m.pipeline_id = "p1";
  m.model_name = "qwen3-coder";
  m.alias = "qwen3-coder";
  m.display_name = "Qwen3 Coder";
  m.installed = true;
  m.serving = true;
  m.context = 131072;
  m.tools = true;
  m.settings = st::ModelSettings{};
  s.models.push_back(m);
  return s;
}

inline tessaryn::CliCommand models_cmd(tessaryn::ModelsCommand sub, bool json = false) {
  return tessaryn::CliCommand{tessaryn::CliCommand::Models{std::move(sub), json}};
}

}  // namespace vurn_test
