/*
 * Carries out the commands that change the login service, ask the agent to update or stop, and
 * open windows and pages. Service calls block, so they run through spawn_blocking while the
 * command waits; requests to the agent go through request_agent. An update writes the
 * open-preferences marker before asking, and update_and_wait removes it again unless a new version
 * was installed. Work that goes on after a command has answered is spawned as a detached
 * coroutine, which takes its paths, senders and sessions by value because the caller's own may be
 * gone by then.
 */
#include "app/src/ui/commands/device.hpp"

#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "app/src/ui/opener.hpp"
#include "core/daemon/ipc/server.hpp"
#include "core/daemon/update_outcome.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/json/write.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"

namespace tessaryn::ui::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace service = vurn_core::platform::service;
using asio::awaitable;
using vurn_core::CoreError;
using vurn_core::daemon::AgentRequest;

namespace {

constexpr std::string_view kProductName = "Tessaryn Vurn";

std::string not_installed_text() { return fmt::format("Only the installed {} starts at login.", kProductName); }

// The sender is a by-value parameter, so the coroutine frame owns it for as long as the detached
// task runs. A failed request is taken to mean that the daemon has stopped already, so it is at
// most logged: request_quit asks for the log line, the end of the setup window doesn't.
awaitable<void> shut_down(vurn_core::daemon::RequestSender requests, bool log_closed) {
  auto sent = co_await request_agent(std::move(requests), AgentRequest{AgentRequest::Shutdown{}});
  if (!sent && log_closed) LOG_DEBUG(kTarget, "quit: the daemon has already stopped");
}

}  // namespace

vurn_core::Result<void, CoreError> write_open_preferences_marker(const fs::path& root) {
  auto written = vurn_core::write_file_atomic(vurn_core::open_preferences_marker_path(root), "", false);
  if (!written) return vurn_core::fail(written.error());
  return {};
}

awaitable<Answer> uninstall_device(CommandEnv& env, const Args&) {
  // A setup-only run goes no further than forgetting the device: the page is answered at once,
  // while deregistering, removing the session and the shutdown go on in a detached task whose
  // failures are only logged.
  if (env.ui.setup_only) {
    env.spawn(forget_device(env.control_client, env.ui.root, env.ui.requests));
    co_return null_answer();
  }
  auto& programs = env.programs;
  // Copied because the job runs on another thread. The programs and the clock are only referred
  // to, so they must outlive the job.
  const fs::path root = env.ui.root;
  // systemd-run (waited for) and, should it fail, the program started directly; argument vectors
  // only, the data root one `--setenv=` element.
  auto job = [&programs, root, clock = &env.clock] {
    return service::relaunch_with_systemd_run(programs, root, {"uninstall"}, *clock);
  };
  auto launched = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (!launched) co_return fail_with(launched.error().text());
  co_return null_answer();
}

awaitable<Answer> set_run_at_login(CommandEnv& env, const Args& args) {
  const bool enabled = args.flag(0);
  if (!vurn_core::is_installed_copy(env.ui.root)) co_return fail_with(not_installed_text());
  auto& programs = env.programs;
  const auto dirs = env.dirs;
  auto job = [&programs, dirs, enabled]() -> vurn_core::Result<void, CoreError> {
    // The service comes first: if systemctl fails, its error is the answer and the autostart entry
    // is left as it was.
    if (auto r = service::run_systemctl_user(programs, {enabled ? "enable" : "disable", "--quiet", "tessaryn.service"});
        !r) {
      return r;
    }
    // The entry follows the service only where the app menu entry exists; without one, switching
    // the service is the whole job.
    if (service::app_menu_entry_installed(dirs)) return service::set_autostart_entry(dirs, enabled);
    return {};
  };
  auto done = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (!done) co_return fail_with(done.error().text());
  co_return null_answer();
}

awaitable<Answer> run_at_login(CommandEnv& env, const Args&) {
  if (!vurn_core::is_installed_copy(env.ui.root)) co_return fail_with(not_installed_text());
  auto& programs = env.programs;
  auto job = [&programs] { return service::is_service_enabled(programs); };
  auto enabled = co_await vurn_core::runtime::spawn_blocking(std::move(job));
  if (!enabled) co_return fail_with(enabled.error().text());
  co_return vurn_core::json::Value(*enabled);
}

awaitable<Answer> apply_update(CommandEnv& env, const Args&) {
  // Written before the agent is asked, because a successful update restarts the program and the
  // marker must be there by then. Failing to write it only costs the reopened window, so the
  // update goes on.
  if (auto written = write_open_preferences_marker(env.ui.root); !written) {
    LOG_DEBUG(kTarget, "the window won't open again after the update", {"error", written.error()});
  }
  auto outcome =
      co_await update_and_wait(vurn_core::open_preferences_marker_path(env.ui.root), env.ui.requests, env.clock);
  // Only a request that couldn't be made ends here. An agent that fails or doesn't answer in time
  // still gives a normal reply, with the outcome "failed".
  if (!outcome) co_return fail_with(std::move(outcome).error());
  // The page shows what the tray would tell, and keeps its button busy while a restart comes.
  const std::optional<vurn_core::daemon::UpdateOutcome>& answer = *outcome;
  const Notice told = update_notice(answer);
  std::string_view became = "failed";
  // Three layers are unwrapped in turn: whether an answer came, whether the agent succeeded, and
  // whether it names a version. Success with a version is "updated", success without one is
  // "latest", and no answer or an error stays "failed".
  if (answer && *answer) became = (*answer)->has_value() ? "updated" : "latest";
  vurn_core::json::Value out;
  vurn_core::json::Writer(out)
      .begin_object()
      .member("outcome", became)
      .member("title", told.title)
      .member("sentence", told.sentence)
      .member("details", told.details)
      .end_object();
  co_return out;
}

void apply_update_in_background(CommandEnv& env) {
  if (auto written = write_open_preferences_marker(env.ui.root); !written) {
    LOG_DEBUG(kTarget, "the window won't open again after the update", {"error", written.error()});
  }
  // Spawned rather than awaited, so the caller isn't held up while the agent works; the result
  // reaches the person through the windows' tell.
  env.spawn(request_update_restart(vurn_core::open_preferences_marker_path(env.ui.root), env.ui.requests,
                                   env.clock, env.windows));
}

// Unwraps the same layers as apply_update, so the words and the `outcome` value agree. Details are
// filled in only for a failure reported by the agent.
Notice update_notice(const std::optional<vurn_core::daemon::UpdateOutcome>& outcome) {
  const std::string title = fmt::format("{} update", kProductName);
  if (!outcome) return Notice{title, std::string(vurn_core::daemon::ipc::kUpdateOutcomeUnknown) + ".", ""};
  if (*outcome) {
    const auto& version = **outcome;
    if (!version) return Notice{title, "No update is available; this is the latest version.", ""};
    return Notice{title, fmt::format("Updated to {}; {} restarts now.", *version, kProductName), ""};
  }
  // The agent's failure: a sentence, then the exact text after a "details:" line.
  auto [sentence, details] = vurn_core::daemon::update_failure_words(outcome->error().text());
  // Makes a sentence of the agent's words: "could not download" becomes "Could not download." The
  // cast to unsigned char is needed because toupper is undefined for negative char values.
  if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  if (!sentence.empty() && sentence.back() != '.') sentence += '.';
  return Notice{title, std::move(sentence), std::move(details)};
}

// Returns before the agent has been reached, so quit_app can still answer its page.
void request_quit(CommandEnv& env) { env.spawn(shut_down(env.ui.requests, true)); }

awaitable<Answer> quit_app(CommandEnv& env, const Args&) {
  request_quit(env);
  co_return null_answer();
}

awaitable<Answer> open_preferences(CommandEnv& env, const Args&) {
  env.windows.show_preferences_window();
  co_return null_answer();
}

awaitable<Answer> open_setup(CommandEnv& env, const Args&) {
  env.windows.show_setup_window();
  co_return null_answer();
}

awaitable<Answer> open_workspace(CommandEnv& env, const Args&) {
  open_url_in_browser(env.programs, vurn_core::state::desired::kWorkspaceWebAddress);
  co_return null_answer();
}

awaitable<Answer> open_logs(CommandEnv& env, const Args&) {
  open_logs_folder(env.programs, env.ui.root);
  co_return null_answer();
}

awaitable<Answer> open_control(CommandEnv& env, const Args&) {
  open_url_in_browser(env.programs, env.ui.settings.control_url);
  co_return null_answer();
}

awaitable<Answer> open_control_routing(CommandEnv& env, const Args& args) {
  const std::string& intent = args.text(0);
  // The comparison is exact, so "Manage" is refused. Past this point the intent is one of two
  // words, which lets the single test for "manage" below stand for both.
  if (intent != "manage" && intent != "setup") co_return fail_with("unknown routing intent");
  std::optional<std::string> url;
  // Without a device in the status there is no routing page to build, so `url` stays empty and the
  // general control page opens instead.
  if (const auto device = get_ui_status(env.ui).device) {
    url = vurn_core::facts::control_routing_page_url(env.ui.settings, device->device_id, intent == "manage");
  }
  open_url_in_browser(env.programs, url ? *url : env.ui.settings.control_url);
  co_return null_answer();
}

void handle_setup_window_destroyed(CommandEnv& env) {
  // The tray's own update follows the window's end in the window code.
  {
    // The lock covers only the reset and is released at the end of this block, before the shutdown
    // task is spawned.
    std::lock_guard lock(env.ui.setup_mu);
    env.ui.setup_attempt.reset();
  }
  if (env.ui.setup_only) env.spawn(shut_down(env.ui.requests, false));
}

awaitable<void> deregister_replaced_device(ControlClientFactory control_client,
                                           vurn_core::state::session::Session replaced) {
  // Copied first because the identity is moved into the client below, and the warning still has to
  // name the device.
  const std::string device_id = replaced.identity.device_id;
  const auto ex = co_await asio::this_coro::executor;
  // The client is a temporary that lives to the end of the full expression, so it outlasts the
  // awaited call.
  auto gone = co_await control_client(ex, std::move(replaced.identity))->deregister();
  if (!gone) LOG_WARN(kTarget, "could not deregister the replaced device", {"device", device_id}, {"error", gone.error()});
}

// The order matters: deregistering needs the identity kept in the session, so the session is
// removed afterwards. Each step runs even if the one before failed, and the shutdown request comes
// last in every case.
awaitable<void> forget_device(ControlClientFactory control_client, fs::path root,
                              vurn_core::daemon::RequestSender requests) {
  // A session that is absent or can't be loaded leaves no identity to deregister with, so only the
  // removal and the shutdown remain.
  if (auto session = vurn_core::state::session::load_session(root); session && *session) {
    const auto ex = co_await asio::this_coro::executor;
    auto gone = co_await control_client(ex, std::move((*session)->identity))->deregister();
    if (!gone) LOG_WARN(kTarget, "could not deregister; remove this device in Brennix", {"error", gone.error()});
  }
  if (auto removed = vurn_core::state::session::remove_session(root); !removed) {
    LOG_WARN(kTarget, "session not removed", {"error", removed.error()});
  }
  (void)co_await request_agent(std::move(requests), AgentRequest{AgentRequest::Shutdown{}});
}

awaitable<vurn_core::Result<std::optional<vurn_core::daemon::UpdateOutcome>, CoreError>> update_and_wait(
    fs::path marker, vurn_core::daemon::RequestSender requests, vurn_core::runtime::Clock& clock) {
  // The sending end travels inside the request and the agent answers through it; the receiving end
  // stays here to be awaited.
  auto [reply_tx, reply_rx] = vurn_core::runtime::oneshot<vurn_core::daemon::UpdateOutcome>();
  auto sent =
      co_await request_agent(std::move(requests), AgentRequest{AgentRequest::UpdateApply{std::move(reply_tx)}});
  if (!sent) {
    std::error_code ec;
    // The error_code overload keeps a marker that is missing or can't be removed from throwing and
    // hiding the request's own error.
    fs::remove(marker, ec);
    co_return vurn_core::fail(std::move(sent).error());
  }
  // The person clicked and is waiting to hear: as long as the command line's update waits.
  auto got =
      co_await vurn_core::runtime::timeout(clock, vurn_core::daemon::ipc::kUpdateOutcomeLimit, reply_rx.recv());
  std::optional<vurn_core::daemon::UpdateOutcome> outcome;
  // The outer test fails when the time limit passes, the inner one when the channel ends without a
  // value. Both leave `outcome` empty, which callers treat as an unknown result and not as an
  // error.
  if (got && *got) outcome = std::move(**got);
  // The marker goes when there is no answer, when the agent failed, or when it succeeded without a
  // version. Only a named version keeps it, for the restart that follows.
  if (!outcome || !*outcome || !**outcome) {
    // Nothing was staged, so no restart comes to open the window again.
    std::error_code ec;
    fs::remove(marker, ec);
  }
  co_return outcome;
}

// The clock and windows are held by reference across the wait, so both must outlive this task.
awaitable<void> request_update_restart(fs::path marker, vurn_core::daemon::RequestSender requests,
                                       vurn_core::runtime::Clock& clock, CommandWindows& windows) {
  auto outcome = co_await update_and_wait(std::move(marker), std::move(requests), clock);
  // An unanswered update is still told, in update_notice's words for an unknown outcome; only a
  // request that couldn't be made passes silently.
  if (outcome) windows.tell(update_notice(*outcome));
}

}  // namespace tessaryn::ui::commands
