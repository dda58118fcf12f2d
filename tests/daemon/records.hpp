#pragma once

// The agent's records as a handler's test builds them: every concern's record, empty, side by
// side, as the loop holds them; and a handler's outbox in words, step by step.

#include <string>
#include <variant>
#include <vector>

#include "core/daemon/handler_outbox.hpp"
#include "core/daemon/state.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_test {

struct AgentRecords {
  vurn_core::daemon::Device device;
  vurn_core::state::desired::DesiredState desired;
  vurn_core::lifecycle::Models models;
  vurn_core::daemon::LocalCommands commands;
  vurn_core::daemon::TaskWatches watches;
  vurn_core::daemon::Serving serving;
  vurn_core::daemon::Apps apps;
  vurn_core::daemon::Catalogue catalogue;
  vurn_core::state::model_settings::ModelSettingsMap model_settings;
  vurn_core::daemon::TelemetryInputs inputs;

  vurn_core::daemon::StatusInputs status() const {
    return {device, desired, models, serving, apps, catalogue, model_settings, inputs};
  }
};

inline std::string request_kind(const vurn_core::lifecycle::ReconcileRequest& r) {
  const char* names[] = {"reconcile", "uninstall", "bring in line", "restart engine", "nudge", "load ahead",
                         "stage update", "stop all"};
  return names[r.value.index()];
}

// The outbox's steps in words, in order.
inline std::vector<std::string> steps_of(const vurn_core::daemon::Outbox& out) {
  std::vector<std::string> words;
  for (const auto& step : out.steps) {
    if (const auto* batch = std::get_if<vurn_core::lifecycle::Outbox>(&step)) {
      for (const auto& m : batch->messages) {
        if (const auto* r = std::get_if<vurn_core::lifecycle::Outbox::CommandResult>(&m)) {
          words.push_back("result " + r->cid + " " + r->status + ": " + r->output);
        } else if (const auto* s = std::get_if<vurn_core::lifecycle::Outbox::ModelStatus>(&m)) {
          words.push_back("model status " + s->model_id);
        }
      }
      for (const auto& r : batch->requests) words.push_back("request " + request_kind(r));
      if (batch->status) words.push_back("status");
    } else if (const auto* routing = std::get_if<vurn_core::daemon::Outbox::RefreshRouting>(&step)) {
      words.push_back(std::string(routing->reinstall ? "routing reinstalled" : "routing") +
                      (routing->applied_since ? " and recorded" : ""));
    } else if (const auto* work = std::get_if<vurn_core::daemon::Outbox::EngineWork>(&step)) {
      words.push_back("work " + request_kind(work->request) + (work->permit ? " with permit" : "") +
                      (work->cid ? " for " + *work->cid : ""));
    } else if (const auto* replace = std::get_if<vurn_core::daemon::Outbox::ReplaceConnection>(&step)) {
      words.push_back(replace->restart_update_checks ? "reconnect, update checks anew" : "reconnect");
    } else if (std::holds_alternative<vurn_core::daemon::Outbox::UpdateClaudeGateway>(step)) {
      words.push_back("claude gateway");
    } else if (const auto* check = std::get_if<vurn_core::daemon::Outbox::CheckForUpdate>(&step)) {
      words.push_back(check->report_always ? "update check, always reported" : "update check");
    } else if (const auto* analytics = std::get_if<vurn_core::daemon::Outbox::PublishAnalytics>(&step)) {
      words.push_back("analytics, " + std::to_string(analytics->batches.size()) + " batches");
    } else if (std::holds_alternative<vurn_core::daemon::Outbox::PublishMetrics>(step)) {
      words.push_back("metrics");
    } else if (const auto* tools = std::get_if<vurn_core::daemon::Outbox::UpdateConnectedTools>(&step)) {
      words.push_back(tools->engine_ready ? "connected tools" : "connected tools, engine not ready");
    }
  }
  return words;
}

}  // namespace vurn_test
