#include "app/src/ui/commands/setup.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "app/src/ui/commands/device.hpp"
#include "app/src/ui/opener.hpp"
#include "core/control/messages.hpp"
#include "core/control/onboard/register.hpp"
#include "core/control/onboard/sign_in.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/json/write.hpp"
#include "core/platform/service.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executors.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/time.hpp"
#include "core/state/session.hpp"
#include "core/status/problem_words.hpp"

namespace tessaryn::ui::commands {

namespace asio = boost::asio;
namespace rt = vurn_core::runtime;
namespace onboard = vurn_core::control::onboard;
namespace control = vurn_core::control;
using asio::awaitable;
using vurn_core::CoreError;
using vurn_core::daemon::AgentRequest;
using vurn_core::state::session::Session;

namespace {

constexpr auto kCurrentCheck = std::chrono::seconds(1);

std::optional<PendingSignIn> copy_setup_attempt(Ui& ui) {
  std::lock_guard lock(ui.setup_mu);
  return ui.setup_attempt;
}

// Stores into the record of `device_code` only: a token or key never moves to another attempt.
template <class F>
void update_setup_attempt(Ui& ui, std::string_view device_code, F&& change) {
  std::lock_guard lock(ui.setup_mu);
  if (ui.setup_attempt && ui.setup_attempt->device_code == device_code) change(*ui.setup_attempt);
}

using TokenResult = vurn_core::Result<std::string, CoreError>;

awaitable<void> poll_into(std::shared_ptr<control::ControlApi> api, std::string device_code, std::uint64_t interval,
                          rt::Clock& clock, rt::UnboundedSender<TokenResult> out) {
  auto token = co_await control::onboard::poll_for_token(*api, std::move(device_code), interval, clock);
  (void)out.send(std::move(token));
}

struct Approval {
  std::optional<TokenResult> token;  // none: the attempt is no longer current
};

// The token poll beside a watcher that ends the wait within a second once the attempt is no
// longer current; the first to finish decides and the poll is cancelled when it loses.
awaitable<Approval> wait_for_approval(std::shared_ptr<control::ControlApi> api, Ui& ui, std::string device_code,
                                      std::uint64_t interval, rt::Clock& clock) {
  if (!is_current_setup_attempt(ui, device_code)) co_return Approval{};
  auto [tx, rx] = rt::unbounded_channel<TokenResult>();
  const asio::any_io_executor ex = rt::serial_executor(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, poll_into(std::move(api), device_code, interval, clock, std::move(tx)),
                 // The signal lives as long as the poll, whose frame holds its slot.
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  for (;;) {
    rt::RecvArm<TokenResult> done(rx);
    rt::SleepArm tick(clock, kCurrentCheck);
    const std::size_t i = co_await rt::select(done, tick);
    if (i == 0) {
      if (done.value) co_return Approval{std::move(*done.value)};
      co_return Approval{TokenResult(vurn_core::fail(CoreError::cancelled()))};
    }
    if (!is_current_setup_attempt(ui, device_code)) {
      asio::dispatch(ex, [signal] { signal->emit(asio::cancellation_type::terminal); });
      co_return Approval{};
    }
  }
}

}  // namespace

std::string sign_in_failure_text(std::string_view step, const CoreError& error) {
  LOG_WARN(kTarget, "sign-in failed", {"step", std::string(step)}, {"error", error});
  const std::string exact = error.text();
  vurn_core::json::Value out;
  vurn_core::json::Writer(out)
      .begin_object()
      .member("said", vurn_core::status::problem_sentence(vurn_core::status::ProblemSubject::SignIn, exact))
      .member("detail", exact)
      .end_object();
  return vurn_core::json::write_compact(out);
}

bool is_current_setup_attempt(Ui& ui, std::string_view device_code) {
  std::lock_guard lock(ui.setup_mu);
  return ui.setup_attempt && ui.setup_attempt->device_code == device_code;
}

void clear_setup_attempt(Ui& ui) {
  std::lock_guard lock(ui.setup_mu);
  ui.setup_attempt.reset();
}

awaitable<Answer> setup_begin(CommandEnv& env, const Args&) {
  const auto ex = co_await asio::this_coro::executor;
  auto client = env.control_client(ex, std::nullopt);
  auto grant = co_await control::onboard::request_device_code(
      *client, control::client_metadata(control::onboard::default_device_name(env.ui.settings.login_name),
                                        control::ClientKind::Desktop));
  if (!grant) co_return fail_with(sign_in_failure_text("device code", grant.error()));
  {
    std::lock_guard lock(env.ui.setup_mu);
    env.ui.setup_attempt = PendingSignIn{grant->device_code, std::nullopt, std::nullopt,
                                         grant->interval.value_or(control::onboard::kDefaultPollIntervalSecs)};
  }
  vurn_core::json::Value out;
  vurn_core::json::Writer(out)
      .begin_object()
      .member("user_code", grant->user_code)
      .member("verification_uri", grant->verification_uri)
      .member("verification_uri_complete", grant->verification_uri_complete)
      .end_object();
  co_return out;
}

awaitable<Answer> setup_wait(CommandEnv& env, const Args&) {
  auto attempt = copy_setup_attempt(env.ui);
  if (!attempt) co_return fail_with(std::string(kNoSetup));
  const auto ex = co_await asio::this_coro::executor;
  auto client = env.control_client(ex, std::nullopt);

  if (!attempt->access_token) {
    auto approval = co_await wait_for_approval(client, env.ui, attempt->device_code, attempt->interval, env.clock);
    if (!approval.token) co_return fail_with(std::string(kSetupClosed));
    if (!*approval.token) co_return fail_with(sign_in_failure_text("authorization", approval.token->error()));
    attempt->access_token = std::move(**approval.token);
    update_setup_attempt(env.ui, attempt->device_code, [&](PendingSignIn& p) { p.access_token = attempt->access_token; });
  }
  if (!attempt->registration_key) {
    auto minted = co_await client->mint_registration_key(*attempt->access_token);
    if (!minted) co_return fail_with(sign_in_failure_text("registration key", minted.error()));
    attempt->registration_key = std::move(minted->registration_key);
    update_setup_attempt(env.ui, attempt->device_code, [&](PendingSignIn& p) { p.registration_key = attempt->registration_key; });
  }
  if (!is_current_setup_attempt(env.ui, attempt->device_code)) co_return fail_with(std::string(kSetupClosed));

  auto session = co_await control::onboard::register_with_key(
      *client, *attempt->access_token, *attempt->registration_key,
      control::onboard::default_device_name(env.ui.settings.login_name));
  if (!session) co_return fail_with(sign_in_failure_text("register", session.error()));

  std::optional<Session> replaced;
  if (auto loaded = vurn_core::state::session::load_session(env.ui.root); loaded && *loaded) {
    if ((*loaded)->identity.device_id != session->identity.device_id) replaced = std::move(**loaded);
  }
  if (auto written = vurn_core::state::session::write_session(*session, env.ui.root); !written) {
    co_return fail_with(sign_in_failure_text("save session", written.error()));
  }
  clear_setup_attempt(env.ui);
  (void)co_await request_agent(env.ui.requests, AgentRequest{AgentRequest::Reload{}});

  if (vurn_core::is_installed_copy(env.ui.root)) {
    auto& programs = env.programs;
    const auto dirs = env.dirs;
    auto job = [&programs, dirs]() -> vurn_core::Result<void, CoreError> {
      namespace service = vurn_core::platform::service;
      if (auto r = service::run_systemctl_user(programs, {"enable", "--quiet", "tessaryn.service"}); !r) return r;
      if (service::app_menu_entry_installed(dirs)) return service::set_autostart_entry(dirs, true);
      return {};
    };
    auto turned_on = co_await rt::spawn_blocking(std::move(job));
    if (!turned_on) LOG_WARN(kTarget, "start at login not turned on", {"error", turned_on.error()});
  }
  if (replaced) env.spawn(deregister_replaced_device(env.control_client, std::move(*replaced)));
  co_return vurn_core::json::Value(session->identity.device_id);
}

awaitable<Answer> setup_opened(CommandEnv& env, const Args&) {
  co_return co_await tell_agent(env, AgentRequest{AgentRequest::SetupOpened{}});
}

awaitable<Answer> setup_path_selected(CommandEnv& env, const Args& args) {
  co_return co_await tell_agent(env, AgentRequest{AgentRequest::SetupPathSelected{args.text(0)}});
}

awaitable<Answer> setup_left(CommandEnv& env, const Args& args) {
  co_return co_await tell_agent(env, AgentRequest{AgentRequest::SetupLeft{args.flag(0)}});
}

awaitable<Answer> finish_setup(CommandEnv& env, const Args&) {
  if (env.ui.setup_only) {
    if (auto written = write_open_preferences_marker(env.ui.root); !written) {
      LOG_WARN(kTarget, "Preferences won't open when the installed copy starts", {"error", written.error()});
    }
  }
  env.windows.finish_setup_windows(env.ui.setup_only);
  co_return null_answer();
}

std::optional<std::string_view> https_authority(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return std::nullopt;
  return rest;
}

vurn_core::Result<void, vurn_core::CoreError> open_verification_page(CommandEnv& env, std::string_view url) {
  const std::string& control = env.ui.settings.control_url;
  const auto page = https_authority(url);
  auto same = [&](std::string_view address) {
    const auto authority = https_authority(address);
    return page && authority && vurn_core::ascii_iequals(*page, *authority);
  };
  if (same(control) || same(vurn_core::facts::kDefaultControlUrl)) {
    open_url_in_browser(env.programs, url);
    return {};
  }
  LOG_WARN(kTarget, "approval page isn't on Brennix's address; not opened", {"url", std::string(url)},
           {"control", control});
  std::string_view host = url;
  if (const auto at = url.find("://"); at != std::string_view::npos) {
    host = url.substr(at + 3);
    host = host.substr(0, host.find('/'));
  }
  std::string_view bare = control;
  while (bare.starts_with("https://")) bare.remove_prefix(8);
  return vurn_core::fail(vurn_core::CoreError::other(
      fmt::format("Vurn didn't open the approval page: it's on {}, not on Brennix's address ({}).", host, bare)));
}

awaitable<Answer> open_verification(CommandEnv& env, const Args& args) {
  auto opened = open_verification_page(env, args.text(0));
  if (!opened) co_return fail_with(std::move(opened).error());
  co_return null_answer();
}

}  // namespace tessaryn::ui::commands
