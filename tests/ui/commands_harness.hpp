#pragma once

// The page commands against stand-ins: the UI state's channels with an in-memory agent at their
// other end (it records every request and confirms serving, settings and removals as told), a
// recording window layer, the manual clock for every wait and, where Brennix is called, the fake
// Brennix on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ui/commands.hpp"
#include "core/daemon/channels.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/status/json.hpp"
#include "core/status/records.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/scoped_env.hpp"

namespace vurn_test {

namespace ui = tessaryn::ui;
namespace vc = vurn_core;
namespace rt = vurn_core::runtime;
namespace daemon = vurn_core::daemon;
using AgentRequest = daemon::AgentRequest;

// What the window layer was asked, one line per call.
class RecordingWindows final : public ui::commands::CommandWindows {
 public:
  void show_preferences_window() override { note("show preferences"); }
  void show_setup_window() override { note("show setup"); }
  void finish_setup_windows(bool setup_only) override {
    note(setup_only ? "finish setup (setup only)" : "finish setup");
  }
  void fit_bubble(std::string label, double height) override {
    note("fit " + label + " " + std::to_string(static_cast<int>(height)));
  }
  void emit(std::string event, std::string payload) override {
    std::lock_guard lk(mu_);
    calls_.push_back("emit " + event);
    payloads_.push_back(std::move(payload));
  }
  vc::Result<void, vc::CoreError> set_theme(std::string_view word) override {
    note("theme " + std::string(word));
    return {};
  }
  void tell(ui::commands::Notice notice) override {
    std::lock_guard lk(mu_);
    calls_.push_back("tell");
    notices_.push_back(std::move(notice));
  }
  std::vector<ui::commands::Notice> notices() const {
    std::lock_guard lk(mu_);
    return notices_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lk(mu_);
    return payloads_;
  }

 private:
  void note(std::string line) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> payloads_;
  std::vector<ui::commands::Notice> notices_;
};

// The agent's end of the channels.
class MemoryAgent {
 public:
  struct Script {
    bool confirm_serving = true;
    bool confirm_settings = true;
    std::optional<std::string> removal_error;  // the agent's answer to a removal
    bool drop_removal = false;                 // the reply slot dropped unanswered
    // The answer to an update asked for with a reply slot; none keeps the slot unanswered.
    std::optional<daemon::UpdateOutcome> update_outcome;
  };

  explicit MemoryAgent(daemon::DaemonChannels& channels)
      : status_(std::move(channels.context.status_tx)), rx_(std::move(channels.context.request_rx)) {
    rt::spawn_detached(runtime_, serve(this));
  }
  ~MemoryAgent() { stop(); }

  // The agent's loop has ended: the channel is closed.
  void stop() {
    std::lock_guard lk(mu_);
    if (rx_) rx_->close();
  }
  void set_script(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  void publish(vurn_core::status::StatusSnapshot s) { status_.send(std::move(s)); }
  vurn_core::status::StatusSnapshot current() const { return status_.borrow(); }

  // The variant index of every request taken, in order.
  std::vector<std::size_t> kinds() const {
    std::lock_guard lk(mu_);
    std::vector<std::size_t> out;
    for (const auto& r : seen_) out.push_back(r.value.index());
    return out;
  }
  template <class T>
  std::vector<T> taken() const {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (const auto& r : seen_) {
      if (const T* t = std::get_if<T>(&r.value)) {
        if constexpr (std::is_copy_constructible_v<T>) out.push_back(*t);
      }
    }
    return out;
  }
  template <class T>
  std::size_t count() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : seen_) n += std::holds_alternative<T>(r.value) ? 1 : 0;
    return n;
  }
  std::size_t total() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  static boost::asio::awaitable<void> serve(MemoryAgent* self) {
    for (;;) {
      std::optional<AgentRequest> r = co_await self->rx_->recv();
      if (!r) co_return;
      self->handle(std::move(*r));
    }
  }
  void handle(AgentRequest r) {
    Script script;
    {
      std::lock_guard lk(mu_);
      script = script_;
    }
    if (auto* s = std::get_if<AgentRequest::SetServing>(&r.value); s && script.confirm_serving) {
      auto snap = status_.borrow();
      for (auto& m : snap.models) {
        if (m.pipeline_id == s->pipeline_id) m.serving = s->serve;
      }
      status_.send(std::move(snap));
    } else if (auto* m = std::get_if<AgentRequest::SetModelSettings>(&r.value); m && script.confirm_settings) {
      auto snap = status_.borrow();
      for (auto& v : snap.models) {
        if (v.pipeline_id == m->pipeline_id) v.settings = m->settings;
      }
      status_.send(std::move(snap));
    } else if (auto* rm = std::get_if<AgentRequest::RemoveModel>(&r.value)) {
      if (!script.drop_removal) {
        if (script.removal_error) {
          rm->reply.send(vc::fail(vc::CoreError::other(*script.removal_error)));
        } else {
          rm->reply.send(daemon::RemovalOutcome{});
        }
      }
      rm->reply = {};
    } else if (auto* hold = std::get_if<AgentRequest::HoldClaudeGateway>(&r.value)) {
      hold->reply.send(daemon::GatewayHold{});  // its gateway listens
      hold->reply = {};
    } else if (auto* up = std::get_if<AgentRequest::UpdateApply>(&r.value);
               up && up->reply && script.update_outcome) {
      up->reply->send(daemon::UpdateOutcome(*script.update_outcome));
      up->reply.reset();
    }
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(r));
  }

  daemon::StatusSender status_;
  mutable std::mutex mu_;
  std::optional<daemon::RequestReceiver> rx_;
  Script script_;
  std::vector<AgentRequest> seen_;
  // Last, so it goes first: its worker is stopped before the members the serving task reads.
  rt::Runtime runtime_{rt::RuntimeOptions{1, 0}};
};

inline vurn_core::status::ModelView model_view(std::string id, bool installed, std::optional<std::uint64_t> size = 100) {
  vurn_core::status::ModelView m;
  m.pipeline_id = id;
  m.model_name = id + ".gguf";
  m.installed = installed;
  m.size_bytes = size;
  return m;
}

struct CommandHarness {
  TempDir dir;
  rt::ManualClock clock;
  ui::ShellRuntime shell;
  daemon::DaemonChannels channels = daemon::new_daemon_channels(dir.path(), true);
  ui::Ui state;
  MemoryAgent agent{channels};
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::unique_ptr<ui::UiCommands> commands;

  explicit CommandHarness(vc::platform::Programs* programs = nullptr, std::optional<vc::UserDirs> dirs = {},
                          std::shared_ptr<ui::commands::AppsEngine> apps = nullptr) {
    state.root = dir.path();
    state.status = channels.status_rx;
    state.requests = channels.ui_request_tx;
    state.window_requests = channels.show_window_rx;
    // As the desktop is handed them: the settings the agent's channels were opened with.
    state.settings = channels.context.settings;
    ui::CommandServices services;
    services.programs = programs;
    services.dirs = dirs ? std::move(dirs) : vc::UserDirs{};
    services.clock = &clock;
    services.control_client = real_time_brennix_client(state.settings.api_base);
    services.apps = std::move(apps);
    commands = std::make_unique<ui::UiCommands>(state, shell, windows, std::move(services));
  }
  ~CommandHarness() {
    agent.stop();
    shell.stop();
  }

  const std::filesystem::path& root() const { return dir.path(); }

  ui::Invocation invocation(std::string cmd, std::string args_json = "{}", std::string window = "preferences") {
    auto args = vc::json::parse(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return ui::Invocation{std::move(window), std::move(cmd), std::move(*args)};
  }

  // Starts a command as the shell would; the answer once it comes, through `answered`.
  struct Pending {
    std::shared_ptr<std::optional<ui::commands::Answer>> slot = std::make_shared<std::optional<ui::commands::Answer>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    bool answered() const {
      std::lock_guard lk(*mu);
      return slot->has_value();
    }
    ui::commands::Answer answer() const {
      std::lock_guard lk(*mu);
      return **slot;
    }
  };
  Pending start(std::string cmd, std::string args_json = "{}", std::string window = "preferences") {
    Pending p;
    ui::Reply reply([slot = p.slot, mu = p.mu](ui::Reply::Answer a) {
      std::lock_guard lk(*mu);
      *slot = std::move(a);
    });
    commands->dispatch(invocation(std::move(cmd), std::move(args_json), std::move(window)), std::move(reply));
    return p;
  }

  // The answer, moving the clock by `step` whenever a timer due within it waits and the answer has
  // not come yet.
  ui::commands::Answer call(std::string cmd, std::string args_json = "{}", rt::Duration step = std::chrono::seconds(1)) {
    Pending p = start(std::move(cmd), std::move(args_json));
    return drive(p, step);
  }
  ui::commands::Answer drive(const Pending& p, rt::Duration step = std::chrono::seconds(1)) {
    // What needs no wait on the clock (the agent's confirmation, a reply from Brennix) is given
    // the time to come first, so a busy machine doesn't turn it into a time-out.
    (void)eventually([&] { return p.answered(); }, std::chrono::milliseconds(300));
    EXPECT_TRUE(eventually([&] { return p.answered(); }, std::chrono::seconds(60), [&] {
      if (clock.wait_for_sleepers(1, std::chrono::milliseconds(5)) && !p.answered()) clock.advance(step);
    })) << "no answer";
    if (!p.answered()) return vc::fail(vc::CoreError::other("no answer"));
    return p.answer();
  }

  // The answer of `p` once the clock has moved `by` and no further: for a rule that a wait ends
  // within that time, whatever else (a poll's exchange, its time limit) sleeps on the clock.
  ui::commands::Answer answer_after(const Pending& p, rt::Duration by) {
    (void)eventually([&] { return p.answered(); }, std::chrono::milliseconds(300));
    if (!p.answered()) clock.advance(by);
    EXPECT_TRUE(eventually([&] { return p.answered(); }, std::chrono::seconds(60))) << "no answer";
    if (!p.answered()) return vc::fail(vc::CoreError::other("no answer"));
    return p.answer();
  }

  static std::string error_of(const ui::commands::Answer& a) { return a ? std::string() : a.error().text(); }
  static std::string json_of(const ui::commands::Answer& a) {
    return a ? vc::json::write_compact(*a) : "error: " + a.error().text();
  }
};

}  // namespace vurn_test
