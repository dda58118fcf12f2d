#include "core/facts/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::facts {

namespace {

constexpr const char* kTarget = "vurn_core::facts";

// The variable as valid UTF-8 text, or none.
std::optional<std::string_view> env_text(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The variable when set, valid UTF-8 and not empty; none otherwise.
std::optional<std::string> env_nonempty(const char* var) {
  auto text = env_text(var);
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The variable when set, valid UTF-8 and not empty, else the default; every trailing "/" removed.
std::string env_or_default(const char* var, std::string_view default_text) {
  auto text = env_text(var);
  return without_trailing_slashes(std::string(text && !text->empty() ? *text : default_text));
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The port in `var` (blanks around it allowed, 0 to 65535, optional "+"); the default when unset,
// not valid UTF-8 or blank; the default with the warning "invalid port override, using default",
// told in `problems` too, when it does not parse.
std::uint16_t port_setting(const char* var, std::uint16_t default_port, std::vector<std::string>& problems,
                           bool* fixed = nullptr) {
  const auto text = env_nonempty(var);
  if (!text || trimmed(*text).empty()) return default_port;
  if (const auto port = parse_unsigned(trimmed(*text), 65535)) {
    if (fixed) *fixed = true;
    return static_cast<std::uint16_t>(*port);
  }
  LOG_WARN(kTarget, "invalid port override, using default", {"value", *text}, {"default", default_port});
  problems.push_back(fmt::format("{}={} isn't a port (0 to 65535); {} is used", var, *text, default_port));
  return default_port;
}

// TESSARYN_LLAMA_SERVER_MAX_PORT: a port at or above the base; none when unset, and none with the
// person told when it is no port or lies below the base.
std::optional<std::uint16_t> max_port_setting(std::uint16_t base, std::vector<std::string>& problems) {
  const auto text = env_nonempty(kLlamaServerMaxPortVar);
  if (!text || trimmed(*text).empty()) return std::nullopt;
  const auto port = parse_unsigned(trimmed(*text), 65535);
  if (port && *port >= base) return static_cast<std::uint16_t>(*port);
  LOG_WARN(kTarget, "invalid highest model server port, the usual range is used", {"value", *text},
           {"base", base});
  problems.push_back(
      port
          ? fmt::format("{}={} is below {} {}; model servers take ports from {} up as when it is unset",
                        kLlamaServerMaxPortVar, *text, kLlamaServerBasePortVar, base, base)
          : fmt::format("{}={} isn't a port (0 to 65535); model servers take ports from {} up as when it is unset",
                        kLlamaServerMaxPortVar, *text, base));
  return std::nullopt;
}

}  // namespace

bool dev_run_from_environment() { return std::getenv(kDevRunVar) != nullptr; }

Settings read_settings() {
  Settings s;
  s.serve_port = port_setting(kServePortVar, kDefaultServePort, s.problems);
  s.claude_gateway_port = port_setting(kClaudeGatewayPortVar, kDefaultClaudeGatewayPort, s.problems);
  s.llm_backend_port =
      port_setting(kLlmBackendPortVar, kDefaultLlmBackendPort, s.problems, &s.llm_backend_port_fixed);
  s.stt_backend_port = port_setting(kSttBackendPortVar, kDefaultSttBackendPort, s.problems);
  s.llama_server_base_port = port_setting(kLlamaServerBasePortVar, kDefaultLlamaServerBasePort, s.problems);
  s.llama_server_max_port = max_port_setting(s.llama_server_base_port, s.problems);
  s.serve_host = env_nonempty(kServeHostVar).value_or(kDefaultServeHost);
  s.serve_advertise = env_nonempty(kServeAdvertiseVar);
  s.max_request_bytes = max_request_bytes_of(env_text(kMaxRequestMibVar));
  if (const auto mib = env_nonempty(kMaxRequestMibVar); mib && !trimmed(*mib).empty()) {
    const auto n = parse_unsigned(trimmed(*mib), UINT64_MAX);
    if (!n || *n == 0) {
      s.problems.push_back(fmt::format("{}={} isn't a size in MiB (1 or more); {} is used", kMaxRequestMibVar,
                                       *mib, kDefaultMaxRequestMib));
    }
  }
  s.compact_tool_output = env_flag(env_text(kCompactToolOutputVar));
  s.engine_build = build_pin_of(env_text(kEngineBuildVar));
  s.control_url = env_or_default(kControlUrlVar, kDefaultControlUrl);
  s.api_base = env_or_default(kApiBaseVar, kDefaultApiBase);
  s.artifact_base = env_or_default(kArtifactBaseVar, kDefaultArtifactBase);
  s.release_base = env_or_default(kReleaseBaseVar, kDefaultReleaseBase);
  // Without trailing "/" as the other addresses; one of only "/" is none (the API base's is used).
  if (auto url = env_nonempty(kVersionCheckUrlVar)) {
    if (auto trimmed_url = without_trailing_slashes(std::move(*url)); !trimmed_url.empty()) {
      s.version_check_url = std::move(trimmed_url);
    }
  }
  s.dev_run = dev_run_from_environment();
  s.peer_route = env_nonempty(kPeerRouteVar);
  if (auto theme = env_nonempty(kThemeVar)) {
    if (*theme == "dark" || *theme == "light") {
      s.theme = std::move(*theme);
    } else if (*theme != "system") {
      s.problems.push_back(
          fmt::format("{}={} isn't a theme (dark, light or system); the saved one is used", kThemeVar, *theme));
    }
  }
  for (const char* var : {"USER", "LOGNAME", "USERNAME"}) {
    s.login_name = env_nonempty(var);
    if (s.login_name) break;
  }
  return s;
}

std::optional<std::string> control_routing_page_url(const Settings& settings, std::string_view device_id,
                                                    bool manage) {
  if (device_id.empty()) return std::nullopt;
  for (char c : device_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return settings.control_url + "/devices/" + std::string(device_id) +
         "/routing?intent=" + (manage ? "manage" : "setup");
}

std::string cli_command_hint(const Settings& settings, std::string_view arguments) {
  std::string out = settings.dev_run ? kDevRunCommand : "tessaryn";
  out += ' ';
  out += arguments;
  return out;
}

std::string agent_run_hint(const Settings& settings) {
  if (settings.dev_run) return kDevRunCommand;
  return cli_command_hint(settings, "run");
}

std::unordered_map<std::string, std::string> read_key_variables(const std::vector<std::string_view>& names) {
  std::unordered_map<std::string, std::string> out;
  for (const auto name : names) {
    const std::string var(name);
    if (auto value = env_nonempty(var.c_str())) out.insert_or_assign(var, std::move(*value));
  }
  return out;
}

}  // namespace vurn_core::facts
