#include "app/src/ui/prompt.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "core/connect/change.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/ports.hpp"
#include "core/connect/rows.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"
#include "core/connect/user_apps.hpp"
#include "core/daemon/other_agents.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/status/app_serving.hpp"

namespace tessaryn::ui::prompt {

namespace fs = std::filesystem;
namespace json = vurn_core::json;
using namespace std::chrono_literals;
using vurn_core::status::Phase;
using vurn_core::status::StatusSnapshot;

namespace {

constexpr auto kWatchInterval = 3s;
constexpr auto kFirstUseInterval = 2s;
constexpr auto kRestartLimit = 1800s;
constexpr std::string_view kNoPrompt = "no connection prompt";

std::string_view lasts_log_text(Lasts lasts) { return lasts == Lasts::Always ? "Always" : "Session"; }

// The desktop app's name, when the app has one.
std::optional<std::string> desktop_app_name(const cn::AppWatching& app) {
  auto [identifier, name] = app.desktop_app();
  if (identifier.empty() || name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string_view step_text(Step step) noexcept {
  switch (step) {
    case Step::Invite: return "invite";
    case Step::Connecting: return "connecting";
    case Step::Connected: return "connected";
    case Step::SettingsSaved: return "settings_saved";
    case Step::Failed: return "failed";
    case Step::RestartNeeded: return "restart_needed";
    case Step::WaitingRestart: return "waiting_restart";
    case Step::Restarting: return "restarting";
    case Step::NoSetup: return "no_setup";
    case Step::SessionUnavailable: return "session_unavailable";
    case Step::NeedsAttention: return "needs_attention";
  }
  return "failed";
}

bool step_busy(Step step) noexcept {
  return step == Step::Invite || step == Step::Connecting || step == Step::WaitingRestart || step == Step::Restarting;
}

bool step_in_flight(Step step) noexcept {
  return step == Step::Connecting || step == Step::WaitingRestart || step == Step::Restarting;
}

AppSetFactory user_app_sets(vurn_core::UserDirs dirs, fs::path connect_dir, vurn_core::runtime::Clock& clock,
                            std::uint16_t gateway_port, fs::path host_root) {
  // One connection-engine state for every set the factory makes, as the integrations' session
  // listings are remembered across them.
  auto engine = std::make_shared<cn::EngineState>(clock);
  return [dirs = std::move(dirs), connect_dir = std::move(connect_dir), &clock, engine, gateway_port,
          host_root = std::move(host_root)](const std::string& api_base) -> std::shared_ptr<const AppSet> {
    cn::AppsSetup setup;
    setup.dirs = dirs;
    setup.dirs.host_root = host_root;
    setup.api_base = api_base;
    setup.gateway_port = gateway_port;
    setup.gateway_not_held = [gateway_port] { return cn::gateway_port_not_held(gateway_port); };
    setup.connect_dir = connect_dir;
    setup.other_agents = vurn_core::daemon::other_agents_here(dirs, clock);
    auto apps = std::make_shared<cn::UserApps>(setup, clock, *engine);
    auto set = std::make_shared<AppSet>();
    set->registry = apps->registry;
    set->inspector = apps->inspector.get();
    set->keep = std::make_shared<std::pair<std::shared_ptr<cn::UserApps>, std::shared_ptr<cn::EngineState>>>(apps, engine);
    return set;
  };
}

AppConnectContext build_connect_context(const fs::path& root, const StatusSnapshot& snapshot) {
  return AppConnectContext{cn::read_app_connections(root, snapshot), cn::local_api_base(snapshot.serve_port)};
}

Prompt::Prompt(PromptSetup setup)
    : root_(std::move(setup.root)),
      connect_dir_(cn::connect_state_dir(root_)),
      apps_(std::move(setup.apps)),
      poster_(setup.poster ? *setup.poster : main_loop_poster()),
      windows_(std::move(setup.windows)),
      snapshot_(std::move(setup.snapshot)),
      clock_(setup.clock ? *setup.clock : vurn_core::runtime::Clock::system()),
      serve_port_(setup.serve_port),
      engine_(clock_) {}

std::shared_ptr<const AppSet> Prompt::watch_apps() {
  std::lock_guard lk(apps_mu_);
  if (!watch_apps_) {
    watch_apps_ = apps_(cn::local_api_base(serve_port_));
  }
  return watch_apps_;
}

std::optional<PromptState> Prompt::state() {
  std::lock_guard lk(mu_);
  return state_;
}

void Prompt::set_state(std::optional<PromptState> state) {
  std::lock_guard lk(mu_);
  state_ = std::move(state);
}

void Prompt::emit_changed() {
  poster_.post([windows = windows_] { windows->emit_prompt_changed(); });
}

bool Prompt::busy_locked() const {
  if (!state_) return false;
  return window_open_.load() || step_busy(state_->step);
}

bool Prompt::prompt_busy() {
  std::lock_guard lk(mu_);
  return busy_locked();
}

template <class F>
void Prompt::spawn_watcher(F f) {
  ++watchers_;
  std::thread([self = shared_from_this(), f = std::move(f)]() mutable {
    f(*self);
    --self->watchers_;
  }).detach();
}

// ---- the watcher ----------------------------------------------------------------------------

void Prompt::spawn_prompt_watcher(std::shared_ptr<std::atomic<bool>> keep_running) {
  std::thread([weak = weak_from_this(), keep_running, &clock = clock_] {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self) return;
        self->watch_pass();
      }
      clock.block_for(kWatchInterval);
      if (keep_running && !keep_running->load()) return;
    }
  }).detach();
}

void Prompt::watch_pass() {
  if (prompt_busy()) return;
  const StatusSnapshot snapshot = snapshot_();
  const auto apps = watch_apps();
  std::lock_guard watch(seen_mu_);
  for (const auto& listed : apps->registry.all()) {
    const cn::Integration* app = listed.get();
    const std::string id = app->id();
    if (prompt_busy()) return;
    const std::uint64_t now = vurn_core::runtime::unix_seconds(clock_.wall_now());
    auto seen = std::find_if(seen_.begin(), seen_.end(), [&](const auto& entry) { return entry.first == id; });
    if (seen == seen_.end()) seen = seen_.insert(seen_.end(), {std::string(id), std::nullopt});
    if (!should_invite(snapshot, *app, now)) {
      seen->second.reset();
      continue;
    }
    std::vector<std::uint32_t> pids = app->running_pids();
    if (!seen->second) {
      seen->second = std::move(pids);
      continue;
    }
    const auto& before = *seen->second;
    const bool new_process = std::any_of(pids.begin(), pids.end(), [&](std::uint32_t pid) {
      return std::find(before.begin(), before.end(), pid) == before.end();
    });
    if (!new_process) {
      seen->second = std::move(pids);
      continue;
    }
    LOG_DEBUG(kTarget, "app started", {"app", std::string(id)});
    // A start that finds the prompt busy counts again in the next pass.
    if (show_connect_prompt(std::string(id)) != ShowResult::Busy) seen->second = std::move(pids);
  }
}

bool Prompt::should_invite(const StatusSnapshot& snapshot, const cn::Integration& app, std::uint64_t now) {
  const std::string id = app.id();
  if (auto connected = cn::list_connected_apps(connect_dir_); connected) {
    if (std::any_of(connected->begin(), connected->end(), [&](const cn::ConnectedApp& c) { return c.tool == id; })) {
      return false;
    }
  }
  if (snapshot.phase == Phase::NeedsSetup) return false;
  if (!app.is_installed()) return false;
  {
    std::lock_guard lk(mu_);
    if (state_ && step_busy(state_->step)) return false;
  }
  const cn::Invitation invitation = cn::read_invitation(connect_dir_, id);
  if (invitation.suppressed || invitation.refusals >= cn::kInvitationRefusalLimit) return false;
  if (invitation.last_shown) {
    const std::uint64_t last = *invitation.last_shown;
    const std::uint64_t due = last > std::numeric_limits<std::uint64_t>::max() - cn::kInvitationInterval
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : last + cn::kInvitationInterval;
    if (now < due) return false;
  }
  if (!app.preflight()) return false;
  return vurn_core::status::apps_can_be_served(snapshot, app.descriptor().needs_claude_gateway) &&
         build_connect_context(root_, snapshot).has_targets();
}

ShowResult Prompt::show_connect_prompt(const std::string& id) {
  const auto apps = watch_apps();
  const cn::Integration* app = apps->registry.find(id);
  if (!app) return ShowResult::NotShown;
  if (prompt_busy()) return ShowResult::Busy;
  const StatusSnapshot snapshot = snapshot_();
  const std::uint64_t now = vurn_core::runtime::unix_seconds(clock_.wall_now());
  if (!should_invite(snapshot, *app, now)) return ShowResult::NotShown;
  {
    std::lock_guard lk(mu_);
    if (busy_locked()) return ShowResult::Busy;
    auto claimed = cn::invitation_for_prompt(connect_dir_, id, now);
    if (!claimed) {
      LOG_WARN(kTarget, "connection invitation not recorded; not shown", {"app", id},
               {"error", claimed.error().text()});
      return ShowResult::NotShown;
    }
    if (!*claimed) return ShowResult::NotShown;
    PromptState fresh;
    fresh.app = id;
    fresh.host = app->running_desktop_client();
    state_ = std::move(fresh);
  }
  // The bubble opens on the main thread. When it gives no window, a prompt that is still this
  // invitation goes, so that it doesn't keep every later start from being invited.
  // Its title tells it from the preferences window in a task switcher.
  poster_.post([weak = weak_from_this(), id, title = "Connect " + app->display_name() + "?"] {
    auto self = weak.lock();
    if (!self) return;
    if (self->windows_->open_prompt_window(title)) {
      self->window_open_.store(true);
      return;
    }
    std::lock_guard lk(self->mu_);
    if (self->state_ && self->state_->app == id && self->state_->generation == 0 &&
        self->state_->step == Step::Invite) {
      self->state_.reset();
    }
  });
  return ShowResult::Shown;
}

// ---- moving the prompt ----------------------------------------------------------------------

bool Prompt::advance_prompt(std::uint64_t generation, Step expected, Step next, std::optional<std::string> reason) {
  {
    std::lock_guard lk(mu_);
    if (!state_ || state_->step != expected || state_->generation != generation) return false;
    state_->step = next;
    state_->reason = std::move(reason);
  }
  emit_changed();
  return true;
}

void Prompt::settle_connected(const std::string& app, std::uint64_t generation, Step expected) {
  bool hosted = false;
  {
    std::lock_guard lk(mu_);
    hosted = state_ && state_->generation == generation && state_->host.has_value();
  }
  const std::string key = app == "codex" && hosted ? "codex:chatgpt" : app;
  if (engine_.used.was_used(connect_dir_, key)) {
    advance_prompt(generation, expected, Step::Connected, std::nullopt);
    return;
  }
  if (advance_prompt(generation, expected, Step::SettingsSaved, std::nullopt)) {
    spawn_watcher([app, key, generation](Prompt& self) { self.watch_first_use(app, key, generation); });
  }
}

void Prompt::watch_first_use(std::string, std::string key, std::uint64_t generation) {
  for (;;) {
    clock_.block_for(kFirstUseInterval);
    {
      std::lock_guard lk(mu_);
      if (!state_ || state_->generation != generation || state_->step != Step::SettingsSaved) return;
    }
    if (engine_.used.was_used(connect_dir_, key)) {
      advance_prompt(generation, Step::SettingsSaved, Step::Connected, std::nullopt);
      return;
    }
  }
}

std::optional<cn::Proc> Prompt::proc_of(const AppSet& apps, std::uint32_t pid) const {
  cn::Proc proc{pid, std::nullopt};
  if (apps.inspector) {
    if (auto stat = apps.inspector->read_proc_stat(pid)) proc.started = stat->start_time;
  }
  return proc;
}

bool Prompt::processes_running(const std::vector<cn::Proc>& processes) {
  const auto apps = watch_apps();
  if (!apps->inspector) return false;
  return std::any_of(processes.begin(), processes.end(),
                     [&](const cn::Proc& p) { return apps->inspector->process_alive(p); });
}

void Prompt::spawn_restart_watcher(const std::string& app, std::uint64_t generation, std::vector<cn::Proc> processes) {
  spawn_watcher([app, generation, processes = std::move(processes)](Prompt& self) mutable {
    self.watch_restart(app, generation, std::move(processes));
  });
}

void Prompt::watch_restart(std::string app, std::uint64_t generation, std::vector<cn::Proc> processes) {
  const auto deadline = clock_.now() + kRestartLimit;
  for (;;) {
    clock_.block_for(kWatchInterval);
    if (clock_.now() >= deadline) break;
    Step step;
    {
      std::lock_guard lk(mu_);
      if (!state_ || state_->generation != generation) return;
      step = state_->step;
    }
    if (step == Step::Restarting) continue;
    if (step != Step::WaitingRestart) return;
    if (cn::pending_change_for_app(connect_dir_, app)) continue;
    if (processes_running(processes)) continue;
    break;
  }
  settle_connected(app, generation, Step::WaitingRestart);
}

void Prompt::close_connect_prompt_window() {
  poster_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->windows_->destroy_prompt_window();
    self->window_open_.store(false);
  });
  std::lock_guard lk(mu_);
  if (state_ && !step_in_flight(state_->step)) state_.reset();
}

// ---- the page's commands ----------------------------------------------------------------------

void Prompt::save_dont_ask(const std::string& app, bool wanted) {
  if (cn::read_invitation(connect_dir_, app).suppressed == wanted) return;
  if (auto saved = cn::record_invitation_dont_ask(connect_dir_, app, wanted); !saved) {
    LOG_WARN(kTarget, "Don't ask again not saved", {"app", app}, {"error", saved.error().text()});
  }
}

json::Value Prompt::prompt_view() {
  const auto apps = watch_apps();
  std::lock_guard lk(mu_);
  if (!state_) return json::Value();
  const cn::Integration* app = apps->registry.find(state_->app);
  if (!app) return json::Value();
  const cn::Invitation invitation = cn::read_invitation(connect_dir_, state_->app);
  json::Value view;
  json::Writer w(view);
  w.begin_object().member("app", state_->app).member("name", app->display_name()).key("monogram");
  if (const std::string_view monogram = app->descriptor().monogram; !monogram.empty()) {
    w.value(std::string(monogram));
  } else {
    w.null();
  }
  w.member("step", step_text(state_->step)).member("lasts", state_->lasts == Lasts::Always ? "always" : "session");
  w.member("dont_ask", invitation.suppressed).member("reason", state_->reason).key("restart");
  if (state_->step == Step::Restarting) {
    w.value(desktop_app_name(*app));
  } else {
    w.null();
  }
  w.member("host", state_->host).member("session", app->descriptor().session_connect).end_object();
  return view;
}

void Prompt::go_back_to_invite() {
  {
    std::lock_guard lk(mu_);
    if (state_ && (state_->step == Step::RestartNeeded || state_->step == Step::SessionUnavailable)) {
      state_->step = Step::Invite;
      state_->reason.reset();
    }
  }
  emit_changed();
}

void Prompt::check_restart_done() {
  std::optional<Attempt> done;
  {
    std::lock_guard lk(mu_);
    if (!state_ || state_->step != Step::WaitingRestart) return;
    if (cn::pending_change_for_app(connect_dir_, state_->app) || processes_running(state_->processes)) return;
    done = Attempt{state_->app, state_->generation};
  }
  settle_connected(done->app, done->generation, Step::WaitingRestart);
}

void Prompt::decline_prompt(bool dont_ask) {
  {
    std::lock_guard lk(mu_);
    if (state_) {
      save_dont_ask(state_->app, dont_ask);
      if (auto refused = cn::record_invitation_refusal(connect_dir_, state_->app); !refused) {
        LOG_WARN(kTarget, "Not now not recorded", {"app", state_->app}, {"error", refused.error().text()});
      }
    }
  }
  close_connect_prompt_window();
}

void Prompt::close_prompt(bool dont_ask) {
  {
    std::lock_guard lk(mu_);
    if (state_ && state_->step == Step::Invite) save_dont_ask(state_->app, dont_ask);
  }
  close_connect_prompt_window();
}

vurn_core::Result<std::optional<Prompt::Attempt>, vurn_core::CoreError> Prompt::begin_attempt(Lasts lasts) {
  Attempt attempt;
  {
    std::lock_guard lk(mu_);
    if (!state_) return vurn_core::fail(vurn_core::CoreError::other(std::string(kNoPrompt)));
    if (step_in_flight(state_->step)) return std::optional<Attempt>{};
    state_->generation = ++generations_;
    state_->lasts = lasts;
    state_->step = Step::Connecting;
    state_->reason.reset();
    attempt = Attempt{state_->app, state_->generation};
  }
  emit_changed();
  return std::optional<Attempt>{std::move(attempt)};
}

ConnectOutcome Prompt::connect_from_prompt(const StatusSnapshot& snapshot, const std::string& id, Lasts lasts,
                                           bool dont_ask, bool confirmed) {
  if (!confirmed) save_dont_ask(id, dont_ask);
  const AppConnectContext context = build_connect_context(root_, snapshot);
  const auto apps = apps_(context.api_base);
  const cn::Integration* app = apps->registry.find(id);
  if (!app) return ConnectOutcome{Step::Failed, std::nullopt, {}};
  if (auto ready = app->preflight(); !ready) return ConnectOutcome{Step::Failed, ready.error().text(), {}};
  if (snapshot.phase == Phase::NeedsSetup ||
      !vurn_core::status::apps_can_be_served(snapshot, app->descriptor().needs_claude_gateway) ||
      !context.has_targets()) {
    return ConnectOutcome{Step::NoSetup, {}, {}};
  }
  const bool running = app->is_running();
  const std::vector<std::uint32_t> pids = app->running_pids();
  if (lasts == Lasts::Session) {
    if (!app->descriptor().session_connect || pids.empty() || running) {
      return ConnectOutcome{Step::SessionUnavailable, {}, {}};
    }
  } else if (running && !confirmed) {
    return ConnectOutcome{Step::RestartNeeded, {}, {}};
  }
  auto connected =
      cn::run_app_change({}, connect_dir_, engine_.changes, id, cn::ChangeAction::Connect,
                         cn::ChangeOrigin::Desktop, [&](const cn::JobContext& job) {
                           return cn::connect_app(job, *app, connect_dir_, engine_.used, context.targets, {});
                         });
  if (!connected) {
    LOG_WARN(kTarget, "app not connected from the prompt", {"app", id}, {"error", connected.error().text()});
    return ConnectOutcome{cn::cleanup_also_failed(connected.error()) ? Step::NeedsAttention : Step::Failed, {}, {}};
  }
  std::vector<cn::Proc> processes;
  for (std::uint32_t pid : pids) processes.push_back(*proc_of(*apps, pid));
  if (lasts == Lasts::Session) {
    if (auto remembered = cn::remember_app_session(connect_dir_, id, processes); !remembered) {
      LOG_WARN(kTarget, "session not recorded; disconnecting", {"app", id}, {"error", remembered.error().text()});
      auto undone = cn::run_app_change({}, connect_dir_, engine_.changes, id, cn::ChangeAction::Disconnect,
                                       cn::ChangeOrigin::Desktop, [&](const cn::JobContext& job) {
                                         return cn::run_disconnect(job, *app, connect_dir_, engine_.used,
                                                                   std::nullopt, false);
                                       });
      if (!undone || !cn::pending_changes_for_app(connect_dir_, id).empty()) {
        return ConnectOutcome{Step::NeedsAttention, {}, {}};
      }
      return ConnectOutcome{Step::Failed, {}, {}};
    }
  }
  LOG_INFO(kTarget, "app connected from the prompt", {"app", id}, {"lasts", std::string(lasts_log_text(lasts))});
  if (running || cn::pending_change_for_app(connect_dir_, id)) {
    return ConnectOutcome{Step::WaitingRestart, {}, std::move(processes)};
  }
  return ConnectOutcome{Step::Connected, {}, {}};
}

void Prompt::finish_attempt(const Attempt& attempt, ConnectOutcome outcome) {
  {
    std::lock_guard lk(mu_);
    if (state_ && state_->generation == attempt.generation) state_->processes = outcome.processes;
  }
  if (outcome.step == Step::Connected) {
    settle_connected(attempt.app, attempt.generation, Step::Connecting);
  } else {
    advance_prompt(attempt.generation, Step::Connecting, outcome.step, outcome.reason);
  }
  if (outcome.step == Step::WaitingRestart) {
    spawn_restart_watcher(attempt.app, attempt.generation, std::move(outcome.processes));
  }
}

vurn_core::Result<std::optional<Prompt::Attempt>, vurn_core::CoreError> Prompt::begin_restart() {
  Attempt attempt;
  {
    std::lock_guard lk(mu_);
    if (!state_) return vurn_core::fail(vurn_core::CoreError::other(std::string(kNoPrompt)));
    if (state_->step != Step::WaitingRestart) return std::optional<Attempt>{};
    state_->step = Step::Restarting;
    state_->reason.reset();
    attempt = Attempt{state_->app, state_->generation};
  }
  emit_changed();
  return std::optional<Attempt>{std::move(attempt)};
}

std::string Prompt::restart_prompt_app(const StatusSnapshot& snapshot, const std::string& id) {
  const AppConnectContext context = build_connect_context(root_, snapshot);
  const auto apps = apps_(context.api_base);
  const cn::Integration* app = apps->registry.find(id);
  const auto desktop = app ? desktop_app_name(*app) : std::nullopt;
  if (!desktop) return "This app can't be restarted from Vurn.";
  // The held change is made now, as it would be once the app has quit.
  auto applied = [&]() -> vurn_core::Result<void, vurn_core::CoreError> {
    const cn::JobContext job;  // a person's click: no time limit
    cn::ConnectLock connect_lock(job, connect_dir_);
    if (!connect_lock) return vurn_core::fail(connect_lock.error());
    auto pending_lock = cn::lock_pending_changes(connect_dir_);
    if (!pending_lock) return vurn_core::fail(std::move(pending_lock).error());
    auto list = cn::read_pending_for_rewrite(connect_dir_);
    if (!list) return vurn_core::fail(std::move(list).error());
    std::vector<cn::Pending> kept;
    std::optional<vurn_core::CoreError> failure;
    for (const cn::Pending& entry : *list) {
      if (entry.tool != id || failure) {
        kept.push_back(entry);
        continue;
      }
      if (auto done = app->apply_waiting_change(job, connect_dir_, context.targets, entry); !done) {
        failure = done.error();
        kept.push_back(entry);
      }
    }
    if (kept.size() != list->size()) {
      if (auto written = cn::write_pending_changes(connect_dir_, kept); !written) return written;
    }
    if (failure) return vurn_core::fail(std::move(*failure));
    return {};
  }();
  if (!applied) {
    LOG_WARN(kTarget, "held change not made after quitting the app", {"app", id}, {"error", applied.error().text()});
  }
  return fmt::format("{} closed with the connection saved, but didn't open again. Open it yourself.", *desktop);
}

void Prompt::finish_restart(const Attempt& attempt, std::string reason) {
  if (!advance_prompt(attempt.generation, Step::Restarting, Step::WaitingRestart, std::move(reason))) return;
  std::vector<cn::Proc> processes;
  {
    std::lock_guard lk(mu_);
    if (state_ && state_->generation == attempt.generation) processes = state_->processes;
  }
  spawn_restart_watcher(attempt.app, attempt.generation, std::move(processes));
}

}  // namespace tessaryn::ui::prompt
