#include "tests/support/status_snapshots.hpp"

#include "core/json/value.hpp"

namespace vurn_test {

using namespace vurn_core::status;
namespace json = vurn_core::json;

StatusSnapshot minimal_status_snapshot() {
  StatusSnapshot s;
  s.version = "2.5.3";
  s.edition = "desktop";
  s.phase = Phase::Idle;
  s.serve_port = 8100;
  return s;
}

StatusSnapshot full_status_snapshot() {
  StatusSnapshot s = minimal_status_snapshot();
  s.phase = Phase::Serving;
  EngineHealth e;
  e.kind = "llm";
  e.running = true;
  e.models = {"chat", "alpha"};
  e.contexts = {{"chat", 4294967295u}, {"alpha", 8192}};
  e.budgets = {{"chat", 18446744073709551615ull}};
  e.left_out = {{"big", "the model doesn't fit in memory"}};
  e.build = "cuda-12";
  s.engines.push_back(e);
  s.engines.push_back(EngineHealth{"stt", false, {}, {}, {}, std::string("exited"), {}, std::nullopt});
  s.engines.back().error_cause = vurn_core::engines::FailureCause::Engine;
  s.update_available = "2.6.0";
  s.device = DeviceView{"d1", "Desk \"one\"\n"};
  ModelView m;
  m.pipeline_id = "p1";
  m.model_name = "chat.gguf";
  m.display_name = "Chat";
  m.alias = "chat";
  m.installed = true;
  m.serving = true;
  m.port = 8100;
  m.progress = ProgressView{"downloading", 42, 1200000, 10};
  m.context = 8192;
  m.context_source = "device";
  m.context_budget = 123456789;
  m.settings = ModelSettings{8192, true, false};
  m.size_bytes = 4000000000ull;
  m.state = ModelState::Loaded;
  m.load_error = "oom";
  m.load_cause = vurn_core::engines::FailureCause::ModelStore;
  m.state_since = 1700000000.25;
  m.load_expected_secs = 3.0;
  m.layers_on_gpu = 20;
  m.layers = 33;
  m.inference = false;
  m.download_error = "net";
  m.retry_at = 1700000100;
  m.tools = true;
  m.backup = true;
  s.models.push_back(m);
  s.models.push_back(ModelView{.pipeline_id = "p2", .model_name = "m"});
  s.transport_connected = true;
  s.hostname = "box";
  s.serve_port = 65535;
  s.lan_api = "http://192.168.1.4:8100/v1";
  s.gpus = std::vector<GpuView>{{"CUDA0", "RTX 4090", 25757220864ull, 1048576}};
  vurn_core::routing::report::RoutingStatusReport rep;
  rep.policy_id = "pol";
  rep.revision = "r7";
  rep.active_rule_id = "night";
  rep.tripping = vurn_core::routing::report::TrippingSignal{"gpu_load", json::Value(0.9)};
  rep.failing_destinations.push_back({json::Value::object({{"kind", "local"}}), std::nullopt, "timeout", 5});
  rep.missing_backups = {"p9"};
  s.routing = rep;
  s.serving_via = "gpt-4o (routed by policy)";
  s.connect_revision = 18446744073709551615ull;
  s.removed_from_control = true;
  s.health.verdict = vurn_core::telemetry::health::Verdict::Warnings;
  s.health.conditions = {"only 12 MB free on the disk Vurn uses"};
  s.health.recent.push_back({1700000000, vurn_core::telemetry::health::Severity::Error, "boom", 3});
  RouteView r;
  r.revision = "r7";
  r.steps.push_back(
      RouteStep{"cloud", "gpt-4o", "OpenAI", std::nullopt, StepState::InUse, std::nullopt, std::nullopt});
  r.steps.push_back(RouteStep{"peer", "m", std::nullopt, std::nullopt, StepState::Failing, PeerTrouble::Silent,
                              "10.0.0.2:8100"});
  r.rules = true;
  r.refused = vurn_core::policy::RoutingRefusal{std::nullopt, "bad"};
  r.by_rule = RouteStep{"local", std::nullopt, std::nullopt, "p1", StepState::InUse, std::nullopt, std::nullopt};
  s.route = r;
  return s;
}

StatusSnapshot every_field_status_snapshot() {
  StatusSnapshot s = full_status_snapshot();
  s.serve_problem = "port 8100 is in use";
  s.claude_gateway_taken = 8120;
  s.claude_gateway_cut_off = true;
  s.serve_ipv4_only = true;
  s.serves_apps = true;
  s.apps_port_problem = "port 8100 is held by another program";
  s.claude_port_problem = "port 8120 is held by another program";
  s.local_api_problem = "port 8100 is held by another program";
  s.models[0].settings = ModelSettings{8192, true, true};
  s.models[1].replacing = true;
  s.route->fixed = true;
  return s;
}

}  // namespace vurn_test
