#pragma once

// Brennix's commands as they arrive on the device's inbox key: one JSON object, internally
// tagged by `type`, with an optional string `id` (the command id its result is published under)
// and the payload's fields beside them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::daemon::command {

struct DeployModel {
  std::string pipeline_id;
  std::string model_name;
  state::desired::Pipeline config;
};
struct PipelineOnly {
  std::string pipeline_id;
};
struct PipelineWithConfig {
  std::string pipeline_id;
  state::desired::Pipeline config;
};
struct StartServing {
  std::string pipeline_id;
  std::uint16_t port = 8100;
  std::string host;
  std::string model_display_name;
};
struct UninstallModel {
  std::string pipeline_id;
  bool force_stop = false;
  std::optional<std::string> filename_on_server;
  std::optional<std::string> file_extension;
};
struct AgentConfigOnly {
  json::Value agent_config;
};

struct BrennixCommand {
  struct Deploy : DeployModel {};
  struct CancelDeploy : PipelineOnly {};
  struct StartModel : PipelineWithConfig {};
  struct StartInference : PipelineOnly {};
  struct StopInference : PipelineOnly {};
  struct StartServingCmd : StartServing {};
  struct StopServing : PipelineOnly {};
  struct Uninstall : UninstallModel {};
  struct UpdatePipeline : PipelineWithConfig {};
  struct Status {};
  struct UpdateAgent {};
  struct UpdateAgentConfig : AgentConfigOnly {};

  std::variant<Deploy, CancelDeploy, StartModel, StartInference, StopInference, StartServingCmd, StopServing,
               Uninstall, UpdatePipeline, Status, UpdateAgent, UpdateAgentConfig>
      value;

  // The `type` word ("DEPLOY_MODEL", ...).
  const char* type() const noexcept;
  // The pipeline the command names, when it names one.
  const std::string* pipeline_id() const noexcept;
};

struct ParsedCommand {
  std::optional<std::string> id;
  Result<BrennixCommand, CoreError> command;
};

// Reads one received value; errors are of the invalid-command kind. START_SERVING without a port
// or host takes the serving proxy's from `settings`.
ParsedCommand parse_control_command(const json::Value& value, const facts::Settings& settings);

// The text the log shows for a command ("deploy m.gguf (p1)").
std::string describe_command(const BrennixCommand& command);

}  // namespace vurn_core::daemon::command
