#pragma once

// The connect prompt: when a coding app that is installed but not connected starts, a bubble
// offers to connect it. One prompt at most exists per application, behind the prompt lock; its
// step moves through connect attempts, restarts and the app's first use of the agent, and every
// step change tells the bubble's page ("prompt-changed") so it asks for the view again.
//
// Threads: the watcher (one pass every 3 s), one restart watcher per attempt that ends waiting for
// the app to restart, one first-use watcher per attempt whose settings are saved but not yet used;
// all are plain threads that wait on the prompt's clock. The page's commands run on the shell's
// runtime. Window work and every emission go through the main-thread poster, never with the
// prompt lock held; the prompt lock is always taken before the connect engine's locks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/ui/commands/args.hpp"
#include "app/src/ui/shell.hpp"
#include "core/connect/engine_state.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/procs.hpp"
#include "core/connect/records.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"
#include "core/status/records.hpp"

namespace tessaryn::ui::prompt {

namespace cn = vurn_core::connect;
using commands::Lasts;

inline constexpr const char* kTarget = "tessaryn::ui::prompt";

enum class Step {
  Invite,
  Connecting,
  Connected,
  SettingsSaved,
  Failed,
  RestartNeeded,
  WaitingRestart,
  Restarting,
  NoSetup,
  SessionUnavailable,
  NeedsAttention,
};
std::string_view step_text(Step step) noexcept;
// Busy steps keep the watcher from inviting any app.
bool step_busy(Step step) noexcept;
// Steps in flight outlive the prompt's window.
bool step_in_flight(Step step) noexcept;

struct PromptState {
  std::vector<cn::Proc> processes;
  std::optional<std::string> reason;
  std::string app;
  std::uint64_t generation = 0;
  std::optional<std::string> host;
  Lasts lasts = Lasts::Always;
  Step step = Step::Invite;
};

// The prompt's one mutex. It notes the thread that holds it, so the emission path can check that
// nothing is posted while it is held.
class PromptLock {
 public:
  void lock() {
    mu_.lock();
    holder_.store(std::this_thread::get_id());
  }
  void unlock() {
    holder_.store(std::thread::id());
    mu_.unlock();
  }
  bool held_here() const noexcept { return holder_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> holder_{};
};

// The coding apps as the prompt sees them: their integrations (OpenCode, Claude, Codex, the
// watch order) over one process inspector, made for the local API a connect points them at.
struct AppSet {
  cn::Registry registry;
  cn::ProcessInspector* inspector = nullptr;
  std::shared_ptr<void> keep;  // what the integrations refer to
};
using AppSetFactory = std::function<std::shared_ptr<const AppSet>(const std::string& api_base)>;

// The integrations of this user's apps, over /proc under `host_root`, with the settings' Claude
// gateway port.
AppSetFactory user_app_sets(vurn_core::UserDirs dirs, std::filesystem::path connect_dir,
                            vurn_core::runtime::Clock& clock, std::uint16_t gateway_port,
                            std::filesystem::path host_root = "/");

// The prompt's window, on the main thread only.
class PromptWindows {
 public:
  virtual ~PromptWindows() = default;
  // Opens the bubble without the focus, unless it is open, under `title` (the task switcher shows
  // it); whether a window exists afterwards.
  virtual bool open_prompt_window(const std::string& title) = 0;
  // Asks for the bubble to be destroyed.
  virtual void destroy_prompt_window() = 0;
  // "prompt-changed" (payload null) to the bubble only.
  virtual void emit_prompt_changed() = 0;
};

struct PromptSetup {
  std::filesystem::path root;  // the data root; the connect folder lies below it
  AppSetFactory apps;
  MainThreadPoster* poster = nullptr;
  std::shared_ptr<PromptWindows> windows;
  std::function<vurn_core::status::StatusSnapshot()> snapshot;
  vurn_core::runtime::Clock* clock = nullptr;
  // The settings' serve port, which the apps the prompt watches are pointed at.
  std::uint16_t serve_port = vurn_core::facts::kDefaultServePort;
};

// `api_base` and the models an app can be pointed at, for a status snapshot.
struct AppConnectContext {
  std::vector<cn::OfferedModel> targets;
  std::string api_base;
  bool has_targets() const { return !targets.empty(); }
};
AppConnectContext build_connect_context(const std::filesystem::path& root,
                                        const vurn_core::status::StatusSnapshot& snapshot);

enum class ShowResult { Shown, Busy, NotShown };

// The result of one connect attempt.
struct ConnectOutcome {
  Step step = Step::Failed;
  std::optional<std::string> reason;
  std::vector<cn::Proc> processes;
};

class Prompt : public std::enable_shared_from_this<Prompt> {
 public:
  explicit Prompt(PromptSetup setup);

  const std::filesystem::path& connect_dir() const { return connect_dir_; }

  // ---- the watcher ----
  // Starts the watcher on a detached thread of its own; it runs while `keep_running` (always,
  // when not given) holds, checked after each wait.
  void spawn_prompt_watcher(std::shared_ptr<std::atomic<bool>> keep_running = nullptr);
  // One pass of the watcher (its memory of seen processes carried from the last).
  void watch_pass();
  bool should_invite(const vurn_core::status::StatusSnapshot& snapshot, const cn::Integration& app,
                     std::uint64_t now);
  ShowResult show_connect_prompt(const std::string& app);
  bool prompt_busy();

  // ---- moving the prompt ----
  bool advance_prompt(std::uint64_t generation, Step expected, Step next, std::optional<std::string> reason);
  void settle_connected(const std::string& app, std::uint64_t generation, Step expected);
  void spawn_restart_watcher(const std::string& app, std::uint64_t generation, std::vector<cn::Proc> processes);
  // Destroys the bubble, then removes the prompt unless it is in flight.
  void close_connect_prompt_window();
  // The bubble has gone (main thread), however it was closed.
  void prompt_window_gone() { window_open_.store(false); }

  // ---- the page's commands ----
  // Null when there is no prompt.
  vurn_core::json::Value prompt_view();
  void go_back_to_invite();
  void check_restart_done();
  void decline_prompt(bool dont_ask);
  void close_prompt(bool dont_ask);
  // The attempt's start: "no connection prompt", nothing to do (a step in flight), or the noted
  // app and generation.
  struct Attempt {
    std::string app;
    std::uint64_t generation = 0;
  };
  vurn_core::Result<std::optional<Attempt>, vurn_core::CoreError> begin_attempt(Lasts lasts);
  // Blocking.
  ConnectOutcome connect_from_prompt(const vurn_core::status::StatusSnapshot& snapshot, const std::string& app,
                                     Lasts lasts, bool dont_ask, bool confirmed);
  // Stores the outcome of an attempt and moves the prompt on; whether a restart watcher is wanted.
  void finish_attempt(const Attempt& attempt, ConnectOutcome outcome);
  vurn_core::Result<std::optional<Attempt>, vurn_core::CoreError> begin_restart();
  // Blocking: applies the app's held change; the reason the prompt then shows.
  std::string restart_prompt_app(const vurn_core::status::StatusSnapshot& snapshot, const std::string& app);
  void finish_restart(const Attempt& attempt, std::string reason);

  // For tests.
  std::optional<PromptState> state();
  void set_state(std::optional<PromptState> state);
  PromptLock& lock() { return mu_; }
  // Watcher threads of this prompt still running (restart and first-use watchers).
  int running_watchers() const { return watchers_.load(); }

 private:
  bool busy_locked() const;
  void emit_changed();
  void save_dont_ask(const std::string& app, bool wanted);
  std::shared_ptr<const AppSet> watch_apps();
  std::optional<cn::Proc> proc_of(const AppSet& apps, std::uint32_t pid) const;
  bool processes_running(const std::vector<cn::Proc>& processes);
  void watch_restart(std::string app, std::uint64_t generation, std::vector<cn::Proc> processes);
  void watch_first_use(std::string app, std::string key, std::uint64_t generation);
  template <class F>
  void spawn_watcher(F f);

  std::filesystem::path root_;
  std::filesystem::path connect_dir_;
  AppSetFactory apps_;
  MainThreadPoster& poster_;
  std::shared_ptr<PromptWindows> windows_;
  std::function<vurn_core::status::StatusSnapshot()> snapshot_;
  vurn_core::runtime::Clock& clock_;
  std::uint16_t serve_port_;
  // The change records of the prompt's own connects and disconnects, stamped on `clock_`.
  cn::EngineState engine_;

  PromptLock mu_;
  std::optional<PromptState> state_;
  std::atomic<std::uint64_t> generations_{0};
  std::atomic<bool> window_open_{false};
  std::atomic<int> watchers_{0};

  // The integrations the watcher and the view ask (a leaf lock, taken last).
  std::mutex apps_mu_;
  std::shared_ptr<const AppSet> watch_apps_;
  // The watcher's memory of the processes it saw, per app; a pass holds it throughout.
  std::mutex seen_mu_;
  std::vector<std::pair<std::string, std::optional<std::vector<std::uint32_t>>>> seen_;
};

}  // namespace tessaryn::ui::prompt
