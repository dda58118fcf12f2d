#include "app/src/register.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "app/src/uninstall.hpp"
#include "core/control/client.hpp"
#include "core/control/onboard/register.hpp"
#include "core/control/onboard/sign_in.hpp"
#include "core/daemon/guard.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/state/session.hpp"

namespace tessaryn {

namespace asio = boost::asio;
using asio::awaitable;
using vc::state::session::Session;

namespace {

constexpr std::string_view kMask = "[secret]";

// How many bytes of `text` from `at` spell `secret`, each of its characters written as it is or as
// a JSON escape of it (\" \\ \/ \n ..., \u with hex digits in either case, a surrogate pair
// for characters beyond the first plane); 0 when they don't.
std::size_t spelled_at(std::string_view text, std::size_t at, std::string_view secret) {
  const auto hex4 = [&](std::size_t p) -> std::optional<std::uint32_t> {
    if (p + 6 > text.size() || text[p] != '\\' || (text[p + 1] != 'u' && text[p + 1] != 'U')) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = p + 2; k < p + 6; ++k) {
      const char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  // Where the text may stand after each character: a backslash may be the secret's own or the
  // start of an escape, so every way is followed.
  std::vector<std::size_t> ends{at};
  std::size_t i = 0;
  while (i < secret.size() && !ends.empty()) {
    // One character of the secret: its UTF-8 bytes and its code point (a stray byte stands for itself).
    const auto b0 = static_cast<unsigned char>(secret[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    if (i + len > secret.size()) len = 1;
    std::uint32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(secret[i + k]) & 0x3F);
    const std::string_view raw = secret.substr(i, len);
    const char short_escape = cp == '"' ? '"' : cp == '\\' ? '\\' : cp == '/' ? '/' : cp == '\b' ? 'b'
                            : cp == '\f' ? 'f' : cp == '\n' ? 'n' : cp == '\r' ? 'r' : cp == '\t' ? 't' : '\0';
    std::vector<std::size_t> next;
    for (const std::size_t p : ends) {
      if (text.substr(p, len) == raw) next.push_back(p + len);
      if (short_escape != '\0' && p + 1 < text.size() && text[p] == '\\' && text[p + 1] == short_escape)
        next.push_back(p + 2);
      if (cp < 0x10000) {
        if (auto v = hex4(p); v && *v == cp) next.push_back(p + 6);
      } else if (auto hi = hex4(p)) {
        const std::uint32_t c = cp - 0x10000;
        auto lo = hex4(p + 6);
        if (lo && *hi == 0xD800 + (c >> 10) && *lo == 0xDC00 + (c & 0x3FF)) next.push_back(p + 12);
      }
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    ends = std::move(next);
    i += len;
  }
  return ends.empty() ? 0 : ends.back() - at;
}

// Every occurrence of a secret in `text` masked: as it was given, and as a service that echoes it
// inside JSON escapes it (once, or twice for a JSON text quoted inside another).
std::string masked(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    std::string quoted;
    vc::json::write_string(quoted, s);
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t longest = 0;
    for (const auto& f : forms) longest = std::max(longest, spelled_at(text, at, f));
    if (longest == 0) {
      out += text[at++];
      continue;
    }
    out += kMask;
    at += longest;
  }
  return out;
}

// A refusal's text is Brennix's, which may echo what was sent: every occurrence of a secret in it
// is masked. Every other error is the program's own and never holds one.
CoreError without_secrets(CoreError error, const std::vector<std::string>& secrets) {
  if (!error.is(vc::ErrorKind::BrennixApi)) return error;
  return CoreError::brennix_api(error.status(), masked(error.detail(), secrets));
}

// The secrets masked in every log line while it lives (the command's own lines and those of the
// layers it calls, which may carry a refusal's text).
class LogMask {
 public:
  explicit LogMask(std::vector<std::string> secrets) {
    vc::log::set_mask([secrets = std::move(secrets)](std::string_view line) { return masked(line, secrets); });
  }
  ~LogMask() { vc::log::set_mask({}); }
  LogMask(const LogMask&) = delete;
  LogMask& operator=(const LogMask&) = delete;
};

CommandResult carried(Result<void, CoreError> r) {
  if (!r) return vc::fail(CommandError(std::move(r).error()));
  return {};
}

// The name a new device is sent with: the one given (even empty), else the default for the person
// on this computer.
std::string name_to_send(const std::optional<std::string>& given, const CliContext& ctx) {
  return given ? *given : vc::control::onboard::default_device_name(ctx.settings.login_name);
}

// The session of a way, on to the finishing step; a way's error with the secrets taken out.
awaitable<CommandResult> finish(Result<Session, CoreError> session, CliContext& ctx, std::vector<std::string> secrets) {
  if (!session) co_return vc::fail(CommandError(without_secrets(std::move(session).error(), secrets)));
  co_return carried(co_await register_device_from_cli(std::move(*session), ctx));
}

// The fleet key's way: the key read once (from its file when it names one), then masked, as it was
// given and as read, in the error and the log lines.
awaitable<CommandResult> enroll(const std::string& argument, std::optional<std::string> device_name, CliContext& ctx) {
  auto key = vc::control::onboard::resolve_fleet_key(argument);
  if (!key) co_return vc::fail(CommandError(std::move(key).error()));
  std::vector<std::string> secrets{argument, *key};
  const LogMask mask(secrets);
  auto client = cli_control_client(co_await asio::this_coro::executor, std::nullopt, ctx);
  auto session = co_await vc::control::onboard::enroll_with_resolved_fleet_key(
      *client, name_to_send(device_name, ctx), *key, ctx.root);
  co_return co_await finish(std::move(session), ctx, std::move(secrets));
}

}  // namespace

std::optional<std::string> secret_from_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !vc::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

awaitable<Result<std::string, CoreError>> sign_in_with_device_code(std::optional<std::string> device_name,
                                                                   CliContext& ctx) {
  auto client = cli_control_client(co_await asio::this_coro::executor, std::nullopt, ctx);
  const std::string name = name_to_send(device_name, ctx);
  auto grant = co_await vc::control::onboard::request_device_code(
      *client, vc::control::client_metadata(name, vc::control::ClientKind::Cli));
  if (!grant) co_return vc::fail(std::move(grant).error());
  if (grant->verification_uri_complete) {
    ctx.out << fmt::format("To authorize this device, open:\n\n    {}\n\n", *grant->verification_uri_complete)
            << fmt::format("and approve the request (it should show code {}).\n\n", grant->user_code);
  } else {
    ctx.out << fmt::format("To authorize this device, open:\n\n    {}\n\n", grant->verification_uri)
            << fmt::format("and enter the code: {}\n\n", grant->user_code);
  }
  // A piped output would otherwise hold the address until the process ends.
  ctx.out << "Waiting for authorization...\n" << std::flush;
  co_return co_await vc::control::onboard::poll_for_token(*client, std::move(grant->device_code), grant->interval, ctx.clock);
}

awaitable<CommandResult> run_setup_command(SetupArgs args, CliContext& ctx) {
  const auto ex = co_await asio::this_coro::executor;
  if (args.fleet_key) co_return co_await enroll(*args.fleet_key, std::move(args.device_name), ctx);
  if (!args.registration_key) co_return vc::fail(CommandError::usage(std::string(kSetupUsage)));
  auto key = vc::control::onboard::resolve_secret(*args.registration_key, "registration key");
  if (!key) co_return vc::fail(CommandError(std::move(key).error()));
  const LogMask key_mask({*args.registration_key, *key});
  auto client = cli_control_client(ex, std::nullopt, ctx);
  if (args.device_id) {
    auto session = co_await vc::control::onboard::activate_with_key(*client, *args.device_id, *key);
    co_return co_await finish(std::move(session), ctx, {*args.registration_key, *key});
  }
  std::optional<std::string> token;
  if (args.token) {
    auto given = vc::control::onboard::resolve_secret(*args.token, "token");
    if (!given) co_return vc::fail(CommandError(std::move(given).error()));
    token = std::move(*given);
  } else {
    auto signed_in = co_await sign_in_with_device_code(args.device_name, ctx);
    if (!signed_in) co_return vc::fail(CommandError(std::move(signed_in).error()));
    token = std::move(*signed_in);
  }
  const LogMask all_masked({*args.registration_key, *key, args.token.value_or(std::string()), *token});
  auto session =
      co_await vc::control::onboard::register_with_key(*client, *token, *key, name_to_send(args.device_name, ctx));
  co_return co_await finish(std::move(session), ctx,
                            {*args.registration_key, *key, args.token.value_or(std::string()), *token});
}

awaitable<CommandResult> run_register_command(CliCommand::Register args, CliContext& ctx) {
  std::optional<std::string> fleet = args.fleet_key;
  std::optional<std::string> reg = args.registration_key;
  if (!fleet && !reg) {
    fleet = secret_from_environment(kFleetKeyVar);
    reg = secret_from_environment(kRegistrationKeyVar);
  }
  const auto ex = co_await asio::this_coro::executor;
  if (fleet) co_return co_await enroll(*fleet, std::move(args.device_name), ctx);
  if (!reg) co_return vc::fail(CommandError::usage(std::string(kRegisterUsage)));
  auto key = vc::control::onboard::resolve_secret(*reg, "registration key");
  if (!key) co_return vc::fail(CommandError(std::move(key).error()));
  const LogMask mask({*reg, *key});
  auto client = cli_control_client(ex, std::nullopt, ctx);
  auto session = co_await vc::control::onboard::register_headless(*client, *key,
                                                                  name_to_send(args.device_name, ctx), ctx.root);
  co_return co_await finish(std::move(session), ctx, {*reg, *key});
}

awaitable<Result<void, CoreError>> register_device_from_cli(Session session, CliContext& ctx) {
  const std::string device_id = session.identity.device_id;
  std::optional<Session> previous;
  if (auto loaded = vc::state::session::load_session(ctx.root); loaded && *loaded) {
    if ((*loaded)->identity.device_id != device_id) previous = std::move(**loaded);
  }
  if (auto written = vc::state::session::write_session(session, ctx.root); !written) {
    co_return vc::fail(std::move(written).error());
  }
  const auto ex = co_await asio::this_coro::executor;
  auto reloaded = co_await vc::daemon::ask_agent(ctx.root, Request{Request::Reload{}}, ctx.clock);
  if (reloaded && reloaded->is_ok()) {
    ctx.out << fmt::format("onboarded as device {} (running agent reloaded)\n", device_id);
  } else {
    if (previous) remove_state_files(ctx.root, ctx.err);
    auto offline = co_await cli_control_client(ex, session.identity, ctx)->mark_offline();
    if (!offline) {
      ctx.err << fmt::format("note: could not mark the device offline on Brennix: {}\n", offline.error().text());
    }
    ctx.out << fmt::format("onboarded as device {}\n", device_id);
    if (ctx.settings.dev_run) {
      ctx.out << fmt::format("start the agent with: {}\n", vc::facts::kDevRunCommand);
    } else {
      ctx.out << "start the agent with: tessaryn run   (or: tessaryn service install)\n";
    }
  }
  if (previous) {
    const std::string old_id = previous->identity.device_id;
    auto gone = co_await cli_control_client(ex, std::move(previous->identity), ctx)->deregister();
    if (gone) {
      ctx.out << fmt::format("replaced the previous device {}: its deployments were cleared and it was deregistered\n",
                             old_id);
    } else {
      ctx.err << fmt::format("warning: could not deregister the previous device {} ({}); remove it in Brennix\n",
                             old_id, gone.error().text());
    }
  }
  co_return Result<void, CoreError>{};
}

}  // namespace tessaryn
