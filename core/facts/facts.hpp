#pragma once

// The TESSARYN_ variables' names and built-in defaults, how their texts are taken (facts/settings
// reads them, once, at the program's start), and a few facts about the host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::facts {

// Variables and their defaults.
inline constexpr const char* kServePortVar = "TESSARYN_SERVE_PORT";
inline constexpr const char* kClaudeGatewayPortVar = "TESSARYN_CLAUDE_GATEWAY_PORT";
inline constexpr const char* kLlmBackendPortVar = "TESSARYN_LLM_BACKEND_PORT";
inline constexpr const char* kSttBackendPortVar = "TESSARYN_STT_BACKEND_PORT";
inline constexpr const char* kLlamaServerBasePortVar = "TESSARYN_LLAMA_SERVER_BASE_PORT";
// The highest port a model server may be given; unset, the range ends as model_port_range says.
inline constexpr const char* kLlamaServerMaxPortVar = "TESSARYN_LLAMA_SERVER_MAX_PORT";
inline constexpr const char* kServeHostVar = "TESSARYN_SERVE_HOST";
inline constexpr const char* kServeAdvertiseVar = "TESSARYN_SERVE_ADVERTISE";
inline constexpr const char* kMaxRequestMibVar = "TESSARYN_MAX_REQUEST_MIB";
inline constexpr const char* kCompactToolOutputVar = "TESSARYN_COMPACT_TOOL_OUTPUT";
inline constexpr const char* kEngineBuildVar = "TESSARYN_ENGINE_BUILD";
inline constexpr const char* kControlUrlVar = "TESSARYN_CONTROL_URL";
inline constexpr const char* kApiBaseVar = "TESSARYN_API_BASE";
inline constexpr const char* kArtifactBaseVar = "TESSARYN_ARTIFACT_BASE";
inline constexpr const char* kReleaseBaseVar = "TESSARYN_RELEASE_BASE";
inline constexpr const char* kVersionCheckUrlVar = "TESSARYN_VERSION_CHECK_URL";
inline constexpr const char* kPeerRouteVar = "TESSARYN_PEER_ROUTE";
inline constexpr const char* kThemeVar = "TESSARYN_THEME";
// Set by scripts/run: command hints then name the development run command.
inline constexpr const char* kDevRunVar = "TESSARYN_DEV_RUN";

inline constexpr std::uint16_t kDefaultServePort = 8100;
inline constexpr std::uint16_t kDefaultClaudeGatewayPort = 8120;
inline constexpr std::uint16_t kDefaultLlmBackendPort = 8150;
inline constexpr std::uint16_t kDefaultSttBackendPort = 8003;
inline constexpr std::uint16_t kDefaultLlamaServerBasePort = 8200;
inline constexpr const char* kDefaultServeHost = "127.0.0.1";
inline constexpr std::uint64_t kDefaultMaxRequestMib = 64;
inline constexpr const char* kDefaultControlUrl = "https://app.brennix.com";
inline constexpr const char* kDefaultApiBase = "https://api.brennix.com/api/v1";
inline constexpr const char* kDefaultArtifactBase = "https://artifacts.brennix.com";
inline constexpr const char* kDefaultReleaseBase = "https://downloads.brennix.com/releases";
inline constexpr const char* kDevRunCommand = "scripts/run";

// Yes exactly for "1", "on", "yes", "true" (trimmed, any case); no text gives no.
bool env_flag(std::optional<std::string_view> text);

// An optional "+" then decimal digits only, at most `max` (no blanks, no sign, no overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);

// TESSARYN_MAX_REQUEST_MIB's text as a byte count: 64 MiB when there is none or it is blank;
// 64 MiB with the warning "invalid request size override, using default" when it is not a count
// of 1 or more; saturated at the largest count.
std::uint64_t max_request_bytes_of(std::optional<std::string_view> text);
// TESSARYN_ENGINE_BUILD's text as a build pin: trimmed and lower-cased; none when there is no
// text, it is blank or it holds anything but letters, digits, "-" and ".".
std::optional<std::string> build_pin_of(std::optional<std::string_view> text);
// The address peers reach this device at: `given` (the TESSARYN_SERVE_ADVERTISE override
// start-up read, Settings::serve_advertise) when set and not empty, else the LAN address found by
// a route probe, else the lowest private IPv4 address of a non-virtual interface; none otherwise.
std::optional<std::string> advertise_address(const std::optional<std::string>& given);
bool is_virtual_interface(std::string_view name);
// The lowest private (10/8, 172.16/12, 192.168/16) IPv4 address among interfaces not virtual;
// addresses in host byte order. Used by advertise_address.
std::optional<std::string> lowest_private_address(
    const std::vector<std::pair<std::string, std::uint32_t>>& interfaces);

// Binds a TCP listener on 127.0.0.1:port and closes it, and looks that nothing listens at the
// port on another loopback address (::1) either; any failure is Other
// "{name} port {port} is already in use by another process".
Result<void, CoreError> check_port_free(std::string_view program, std::uint16_t port);

// One model's figures for the memory fit.
struct ModelFit {
  bool need_worked_out = false;         // additional_need_bytes comes from the model's metadata
  std::uint64_t additional_need_bytes = 0;  // context memory beyond the weights
  std::optional<std::uint32_t> context_tokens;
  std::uint64_t size_bytes = 0;  // on disk; the sum of a split model's parts
};

std::uint64_t total_memory_bytes();
// 0 when the models do not fit `budget`; else 1 (total memory < 16 GiB), 2 (< 32 GiB) or 3. The
// budget that the GPU probe's cache gives is engines::gpu::GpuProbe::memory_budget_bytes, and
// GpuProbe::memory_fit_class applies it.
int memory_fit_class_for(std::uint64_t total_memory, std::uint64_t budget,
                         const std::vector<ModelFit>& models);

double unix_now_secs(const runtime::Clock& clock);
inline constexpr std::string_view platform_key() { return "linux-x64"; }

}  // namespace vurn_core::facts
