#pragma once

// The settings the program's start reads from its TESSARYN_ environment variables (and the
// person's login name), all at once into one typed record (`read_settings`), where a
// value that can't be taken is told to the person starting it. Start-up hands the record (or the
// parts of it a context takes) down; nothing else reads these variables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/facts/facts.hpp"

namespace vurn_core::facts {

// Every setting, as the program's start read them.
struct Settings {
  std::uint16_t serve_port = kDefaultServePort;
  std::uint16_t claude_gateway_port = kDefaultClaudeGatewayPort;
  std::uint16_t llm_backend_port = kDefaultLlmBackendPort;
  bool llm_backend_port_fixed = false;  // TESSARYN_LLM_BACKEND_PORT names a port
  std::uint16_t stt_backend_port = kDefaultSttBackendPort;
  std::uint16_t llama_server_base_port = kDefaultLlamaServerBasePort;
  // TESSARYN_LLAMA_SERVER_MAX_PORT: the highest model server port, when set to one at or above the
  // base port.
  std::optional<std::uint16_t> llama_server_max_port;
  std::string serve_host = kDefaultServeHost;
  std::optional<std::string> serve_advertise;
  std::uint64_t max_request_bytes = kDefaultMaxRequestMib << 20;
  bool compact_tool_output = false;
  std::optional<std::string> engine_build;
  std::string control_url = kDefaultControlUrl;
  std::string api_base = kDefaultApiBase;
  std::string artifact_base = kDefaultArtifactBase;
  std::string release_base = kDefaultReleaseBase;
  std::optional<std::string> version_check_url;
  bool dev_run = false;
  // A forced peer address for every request (TESSARYN_PEER_ROUTE).
  std::optional<std::string> peer_route;
  // The desktop's theme when TESSARYN_THEME names one: exactly "dark" or "light" ("system" leaves
  // the saved choice).
  std::optional<std::string> theme;
  // The person's login name (USER, LOGNAME or USERNAME, the first set), for a new device's
  // default name.
  std::optional<std::string> login_name;
  // One line for each variable whose value can't be taken, saying what is used instead:
  // "TESSARYN_SERVE_PORT=abc isn't a port (0 to 65535); 8100 is used".
  std::vector<std::string> problems;
};

// Brennix's page for the device's routing ("<control>/devices/<id>/routing?intent=manage", or
// "setup"); none for an id that isn't letters, digits, "-" and "_".
std::optional<std::string> control_routing_page_url(const Settings& settings, std::string_view device_id,
                                                    bool manage);
// The command a person types for `arguments`: "tessaryn status" (in a development run "scripts/run
// status").
std::string cli_command_hint(const Settings& settings, std::string_view arguments);
// How to run the agent in this terminal: `tessaryn run`, or in a development run the run script
// itself (which shows the API's address and stops the agent in order on Ctrl-C).
std::string agent_run_hint(const Settings& settings);

// Reads every setting once, with a warning logged for each value that can't be taken (the
// variables' texts are taken as facts.hpp says).
Settings read_settings();
// Whether this is a development run (TESSARYN_DEV_RUN set, as scripts/run sets it): the one
// setting the command line's parse needs, read before anything else is.
bool dev_run_from_environment();

// The variables among `names` that are set, valid UTF-8 and not empty, by name. They hold
// secrets (the providers' API keys): start-up reads them for the one part that takes them,
// apart from the record every part is handed.
std::unordered_map<std::string, std::string> read_key_variables(const std::vector<std::string_view>& names);

}  // namespace vurn_core::facts
