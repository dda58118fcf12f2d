#include "core/facts/settings.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/foundation/log.hpp"

namespace vurn_core::facts {

namespace {

constexpr const char* kTarget = "vurn_core::facts";

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The port in `var`, as `env_port` takes it; a value that isn't a port is logged as `env_port`
// logs it and told in `problems`.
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

}  // namespace

std::uint16_t serve_port() { return env_port(kServePortVar, kDefaultServePort); }

Settings read_settings() {
  Settings s;
  s.serve_port = port_setting(kServePortVar, kDefaultServePort, s.problems);
  s.claude_gateway_port = port_setting(kClaudeGatewayPortVar, kDefaultClaudeGatewayPort, s.problems);
  s.llm_backend_port =
      port_setting(kLlmBackendPortVar, kDefaultLlmBackendPort, s.problems, &s.llm_backend_port_fixed);
  s.stt_backend_port = port_setting(kSttBackendPortVar, kDefaultSttBackendPort, s.problems);
  s.llama_server_base_port = port_setting(kLlamaServerBasePortVar, kDefaultLlamaServerBasePort, s.problems);
  s.serve_host = serve_host();
  s.serve_advertise = env_nonempty(kServeAdvertiseVar);
  s.max_request_bytes = max_request_bytes();
  if (const auto mib = env_nonempty(kMaxRequestMibVar); mib && !trimmed(*mib).empty()) {
    const auto n = parse_unsigned(trimmed(*mib), UINT64_MAX);
    if (!n || *n == 0) {
      s.problems.push_back(fmt::format("{}={} isn't a size in MiB (1 or more); {} is used", kMaxRequestMibVar,
                                       *mib, kDefaultMaxRequestMib));
    }
  }
  s.compact_tool_output = compact_tool_output_enabled();
  s.engine_build = engine_build_pin();
  s.control_url = env_or_default(kControlUrlVar, kDefaultControlUrl);
  s.api_base = env_or_default(kApiBaseVar, kDefaultApiBase);
  s.artifact_base = env_or_default(kArtifactBaseVar, kDefaultArtifactBase);
  s.release_base = env_or_default(kReleaseBaseVar, kDefaultReleaseBase);
  s.version_check_url = env_nonempty(kVersionCheckUrlVar);
  s.dev_run = std::getenv(kDevRunVar) != nullptr;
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

std::unordered_map<std::string, std::string> read_key_variables(const std::vector<std::string_view>& names) {
  std::unordered_map<std::string, std::string> out;
  for (const auto name : names) {
    const std::string var(name);
    if (auto value = env_nonempty(var.c_str())) out.insert_or_assign(var, std::move(*value));
  }
  return out;
}

}  // namespace vurn_core::facts
