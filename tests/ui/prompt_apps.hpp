#pragma once

// The connect prompt's stand-ins: a coding app whose processes, host, readiness and desktop app a
// test sets, and the UI's status serving one language model that the desired state names (so
// the apps have something to be connected to).

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/ui/prompt.hpp"
#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/apps/opencode/entry.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/waiting.hpp"
#include "core/state/desired.hpp"
#include "tests/support/fake_integration.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {

namespace cn = vurn_core::connect;

// A stand-in app whose processes, host, readiness and desktop app the test sets.
class PromptApp final : public FakeIntegration {
 public:
  using FakeIntegration::FakeIntegration;
  std::atomic<bool> running{false};
  std::optional<std::string> host;
  std::optional<std::string> not_ready;
  std::pair<std::string, std::string> desktop{"com.example.app", ""};
  // The connect leaves a change that waits for the app to quit.
  std::atomic<bool> holds_change{false};

  Result<cn::ChangeReport, vurn_core::CoreError> connect_integration(
      const vurn_core::connect::JobContext& job, const Path& root, const std::vector<cn::OfferedModel>& served,
      const cn::ConnectOptions& options) const override {
    auto done = FakeIntegration::connect_integration(job, root, served, options);
    if (done && holds_change) {
      auto held = cn::record_pending_change(
          job, root, changes,
          cn::new_pending(std::string(descriptor().id), cn::PendingChange::connect(std::nullopt),
                          const_cast<vurn_core::runtime::ManualClock&>(clock)));
      if (!held) return vurn_core::fail(held.error());
    }
    return done;
  }

  void set_pids(std::vector<std::uint32_t> pids) {
    std::lock_guard lk(m_);
    pids_ = std::move(pids);
  }
  std::vector<std::uint32_t> running_pids() const override {
    std::lock_guard lk(m_);
    return pids_;
  }
  bool is_running() const override { return running; }
  std::optional<std::string> running_desktop_client() const override { return host; }
  Result<void, vurn_core::CoreError> preflight() const override {
    if (not_ready) return vurn_core::fail(vurn_core::CoreError::other(*not_ready));
    return {};
  }
  std::pair<std::string, std::string> desktop_app() const override { return desktop; }

 private:
  mutable std::mutex m_;
  std::vector<std::uint32_t> pids_;
};

// The three stand-in apps under one home folder, as the prompt's app set; their processes are
// read from <home>/host.
struct PromptApps {
  PromptApps(const std::filesystem::path& home, vurn_core::runtime::Clock& clock)
      : opencode(std::make_shared<PromptApp>(cn::apps::opencode::descriptor(), home / "opencode.json")),
        claude(std::make_shared<PromptApp>(cn::apps::claude_code::descriptor(), home / "claude.json")),
        codex(std::make_shared<PromptApp>(cn::apps::codex::descriptor(), home / "codex.json")),
        inspector(home / "host", clock) {
    set->registry = cn::Registry({opencode, claude, codex});
    set->inspector = &inspector;
  }
  std::shared_ptr<PromptApp> opencode, claude, codex;
  cn::ProcessInspector inspector;
  std::shared_ptr<tessaryn::ui::prompt::AppSet> set = std::make_shared<tessaryn::ui::prompt::AppSet>();
};

inline void serve_one_model_for_prompt(CommandHarness& h, vurn_core::status::Phase phase = vurn_core::status::Phase::Serving) {
  vc::state::desired::DesiredState desired;
  desired.pipelines = {installed(language_model("p1", "qwen.gguf", "qwen"))};
  EXPECT_TRUE(vc::state::desired::save_desired_state(desired, h.root()));
  auto snap = h.agent.current();
  auto lm = model_view("p1", true);
  lm.alias = "qwen";
  lm.serving = true;
  lm.context = 32768;
  lm.settings = vc::state::model_settings::ModelSettings{};
  snap.models = {lm};
  snap.phase = phase;
  h.agent.publish(snap);
  EXPECT_TRUE(eventually([&] { return ui::get_ui_status(h.state).phase == phase; }));
}

}  // namespace vurn_test
