#include "core/daemon/command.hpp"

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon::command {

using json::RecordReader;
using json::Value;

namespace {

Result<state::desired::Pipeline, json::Error> read_config(const Value& v) {
  return state::desired::deserialize_pipeline(v);
}

template <class T>
Result<BrennixCommand, json::Error> wrap(Result<T, json::Error> r) {
  if (!r) return fail(std::move(r).error());
  return BrennixCommand{std::move(*r)};
}

Result<BrennixCommand::Deploy, json::Error> read_deploy(const Value& v) {
  RecordReader r(v, "DeployModel", json::Unknown::Refuse, json::Form::ObjectOnly);
  BrennixCommand::Deploy d;
  d.pipeline_id = r.required<std::string>("pipeline_id");
  d.model_name = r.required<std::string>("model_name");
  d.config = r.required("config", read_config);
  return r.result(std::move(d));
}

// A command that names a pipeline, with its `config` when the command carries one.
template <class T>
Result<T, json::Error> read_pipeline_command(const Value& v) {
  constexpr bool with_config = requires(T t) { t.config; };
  RecordReader r(v, with_config ? "PipelineWithConfig" : "PipelineOnly", json::Unknown::Refuse,
                 json::Form::ObjectOnly);
  T p;
  p.pipeline_id = r.required<std::string>("pipeline_id");
  if constexpr (with_config) p.config = r.required("config", read_config);
  return r.result(std::move(p));
}

Result<BrennixCommand::StartServingCmd, json::Error> read_start_serving(const Value& v,
                                                                        const facts::Settings& settings) {
  RecordReader r(v, "StartServing", json::Unknown::Refuse, json::Form::ObjectOnly);
  BrennixCommand::StartServingCmd s;
  s.pipeline_id = r.required<std::string>("pipeline_id");
  s.port = r.defaulted<std::uint16_t>("port", settings.serve_port);
  s.host = r.defaulted<std::string>("host", settings.serve_host);
  s.model_display_name = r.defaulted<std::string>("model_display_name", "tessaryn-model");
  return r.result(std::move(s));
}

Result<BrennixCommand::Uninstall, json::Error> read_uninstall(const Value& v) {
  RecordReader r(v, "UninstallModel", json::Unknown::Refuse, json::Form::ObjectOnly);
  BrennixCommand::Uninstall u;
  u.pipeline_id = r.required<std::string>("pipeline_id");
  u.force_stop = r.defaulted<bool>("force_stop", false);
  u.filename_on_server = r.optional<std::string>("filename_on_server");
  u.file_extension = r.optional<std::string>("file_extension");
  return r.result(std::move(u));
}

template <class T>
Result<T, json::Error> read_empty(const Value& v) {
  RecordReader r(v, "Empty", json::Unknown::Refuse, json::Form::ObjectOnly);
  return r.result(T{});
}

Result<BrennixCommand::UpdateAgentConfig, json::Error> read_agent_config(const Value& v) {
  RecordReader r(v, "AgentConfigOnly", json::Unknown::Refuse, json::Form::ObjectOnly);
  BrennixCommand::UpdateAgentConfig c;
  c.agent_config = r.required<Value>("agent_config");
  return r.result(std::move(c));
}

Result<BrennixCommand, json::Error> read_payload(std::string_view type, const Value& v,
                                                 const facts::Settings& settings) {
  using C = BrennixCommand;
  if (type == "DEPLOY_MODEL") return wrap(read_deploy(v));
  if (type == "CANCEL_DEPLOY") return wrap(read_pipeline_command<C::CancelDeploy>(v));
  if (type == "START_MODEL") return wrap(read_pipeline_command<C::StartModel>(v));
  if (type == "START_MODEL_INFERENCE") return wrap(read_pipeline_command<C::StartInference>(v));
  if (type == "STOP_MODEL_INFERENCE") return wrap(read_pipeline_command<C::StopInference>(v));
  if (type == "START_SERVING") return wrap(read_start_serving(v, settings));
  if (type == "STOP_SERVING") return wrap(read_pipeline_command<C::StopServing>(v));
  if (type == "UNINSTALL_MODEL") return wrap(read_uninstall(v));
  if (type == "UPDATE_PIPELINE") return wrap(read_pipeline_command<C::UpdatePipeline>(v));
  if (type == "STATUS") return wrap(read_empty<C::Status>(v));
  if (type == "UPDATE_AGENT") return wrap(read_empty<C::UpdateAgent>(v));
  if (type == "UPDATE_AGENT_CONFIG") return wrap(read_agent_config(v));
  return fail(json::Error{fmt::format("unknown type {}", type)});
}

}  // namespace

const char* BrennixCommand::type() const noexcept {
  static constexpr const char* kTypes[] = {"DEPLOY_MODEL",   "CANCEL_DEPLOY",  "START_MODEL",
                                           "START_MODEL_INFERENCE", "STOP_MODEL_INFERENCE", "START_SERVING",
                                           "STOP_SERVING",   "UNINSTALL_MODEL", "UPDATE_PIPELINE",
                                           "STATUS",         "UPDATE_AGENT",    "UPDATE_AGENT_CONFIG"};
  return kTypes[value.index()];
}

const std::string* BrennixCommand::pipeline_id() const noexcept {
  return std::visit(
      [](const auto& c) -> const std::string* {
        if constexpr (requires { c.pipeline_id; }) {
          return &c.pipeline_id;
        } else {
          return nullptr;
        }
      },
      value);
}

ParsedCommand parse_control_command(const Value& received, const facts::Settings& settings) {
  ParsedCommand out{std::nullopt, fail(CoreError::invalid_command("not an object"))};
  if (!received.is_object()) return out;
  const Value v = json::plain(received);
  if (const Value* id = v.find("id"); id != nullptr && id->is_string()) out.id = std::string(id->as_string());
  std::optional<std::string> type;
  Value payload;
  json::Writer w(payload);
  w.begin_object();
  for (const auto& m : v.members()) {
    const auto name = m.name.as_string();
    if (name == "id") continue;
    if (name == "type") {
      if (m.value.is_string()) type = std::string(m.value.as_string());
      else type.reset();
      continue;
    }
    w.member(name, m.value);
  }
  w.end_object();
  if (!type) {
    out.command = fail(CoreError::invalid_command("missing type"));
    return out;
  }
  auto command = read_payload(*type, payload, settings);
  if (!command) {
    out.command = fail(CoreError::invalid_command(command.error().message));
    return out;
  }
  // A pipeline id stands in the model keys: only one whole chunk of plain text will do.
  if (const auto* pid = command->pipeline_id(); pid && !transport::zenoh::is_key_id(*pid)) {
    out.command = fail(CoreError::invalid_command(fmt::format("unusable pipeline_id {}", json::quoted_text(*pid))));
    return out;
  }
  out.command = std::move(*command);
  return out;
}

std::string describe_command(const BrennixCommand& command) {
  using C = BrennixCommand;
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Deploy>) return fmt::format("deploy {} ({})", c.model_name, c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::CancelDeploy>) return fmt::format("cancel deploy {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::StartModel>) return fmt::format("start model {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::StartInference>) return fmt::format("start inference {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::StopInference>) return fmt::format("stop inference {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::StartServingCmd>)
          return fmt::format("start serving '{}' on port {} ({})", c.model_display_name, c.port, c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::StopServing>) return fmt::format("stop serving {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::Uninstall>) return fmt::format("uninstall {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::UpdatePipeline>) return fmt::format("update pipeline {}", c.pipeline_id);
        else if constexpr (std::is_same_v<T, C::Status>) return "status requested";
        else if constexpr (std::is_same_v<T, C::UpdateAgent>) return "agent update requested";
        else return "agent config update";
      },
      command.value);
}

}  // namespace vurn_core::daemon::command
