#pragma once

// What a handler of the agent's loop asks of the loop, in the order it asked, carried out once the
// handler is done: batches of the lifecycle's messages and follow-ups (`lifecycle::Outbox`, each
// carried out whole in its own order), and what only the loop can do: refresh routing, hand work
// to the engine worker under a change permit, replace the Brennix connection, bring the Claude
// gateway in line, ask Brennix for a newer version, queue analytics batches and the metrics
// message on the publisher, start a connected-tools update. A handler works on the records it is
// handed and this outbox only, so that a test builds the records, runs the handler and reads the
// steps.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/daemon/channels.hpp"
#include "core/lifecycle/outbox.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"
#include "core/state/desired.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::daemon {

struct Outbox {
  // The routing state, the served names and the watch values brought in line with the desired
  // state; with `reinstall`, the policy is installed again. With `applied_since`, the analytics
  // then record a routing configuration applied in the time since that instant.
  struct RefreshRouting {
    bool reinstall = false;
    std::optional<runtime::Instant> applied_since;
  };
  // A request for the engine worker, under the handler's change permit when it holds one; a
  // refusal answers `cid` "failed".
  struct EngineWork {
    lifecycle::ReconcileRequest request;
    std::optional<runtime::Permit> permit;
    std::optional<std::string> cid;
  };
  // The retry delay back to 2 s, the Brennix session given up and one opened for the device's
  // session; with `restart_update_checks`, the 6-hourly update check starts counting again when
  // the new session is up.
  struct ReplaceConnection {
    bool restart_update_checks = false;
  };
  // The Claude gateway brought in line with whether a Claude app is connected; then `reply`, when
  // a caller holds the gateway, is told whether it listens.
  struct UpdateClaudeGateway {
    std::optional<runtime::OneshotSender<GatewayHold>> reply;
  };
  // Brennix asked for a newer version in a task of its own (reported back always with
  // `report_always`, else only when there is one).
  struct CheckForUpdate {
    bool report_always = false;
    std::optional<runtime::OneshotSender<UpdateOutcome>> reply;  // a caller waiting for the outcome
  };
  // A round's analytics batches, queued on the publisher for the session in order and followed by
  // the end of the round's batches; what became of each comes back to the loop from the publisher.
  struct PublishAnalytics {
    std::vector<telemetry::analytics::BatchToSend> batches;
  };
  // The metrics message, queued on the publisher for the session (put on the metrics key with the
  // wall-clock time of the put).
  struct PublishMetrics {
    transport::messages::MetricsSample sample;
  };
  // One connected-tools update started when the offered models changed or a retry is due, and
  // `engine_ready`: the engine runs every serving model.
  struct UpdateConnectedTools {
    bool engine_ready = false;
  };
  using Step = std::variant<lifecycle::Outbox, RefreshRouting, EngineWork, ReplaceConnection, UpdateClaudeGateway,
                            CheckForUpdate, PublishAnalytics, PublishMetrics, UpdateConnectedTools>;

  std::vector<Step> steps;

  // The lifecycle batch the next messages go in: the last step when it is one, else a new one.
  lifecycle::Outbox& batch() {
    if (steps.empty() || !std::holds_alternative<lifecycle::Outbox>(steps.back())) steps.emplace_back(lifecycle::Outbox{});
    return std::get<lifecycle::Outbox>(steps.back());
  }
  void command_result(std::string cid, std::string_view status_word, std::string output) {
    batch().command_result(std::move(cid), status_word, std::move(output));
  }
  void model_status(std::string model_id, transport::messages::ModelStatusMessage message) {
    batch().model_status(std::move(model_id), std::move(message));
  }
  // The status snapshot built again once what was asked before it is done.
  void status() { batch().status = true; }
  // A reconcile with a copy of the desired state as it stands now; the outcome is ignored.
  void reconcile(const state::desired::DesiredState& desired) {
    using lifecycle::ReconcileRequest;
    batch().requests.push_back(ReconcileRequest{ReconcileRequest::Reconcile{
        desired, lifecycle::ReconcileContext{"", std::nullopt, std::nullopt}, std::nullopt}});
  }
  // A request for the engine worker without a change permit.
  void engine_request(lifecycle::ReconcileRequest request) { batch().requests.push_back(std::move(request)); }
  void refresh_routing(bool reinstall, std::optional<runtime::Instant> applied_since = std::nullopt) {
    steps.emplace_back(RefreshRouting{reinstall, applied_since});
  }
  void engine_work(lifecycle::ReconcileRequest request, std::optional<runtime::Permit> permit,
                   std::optional<std::string> cid) {
    steps.emplace_back(EngineWork{std::move(request), std::move(permit), std::move(cid)});
  }
  void replace_connection(bool restart_update_checks = false) {
    steps.emplace_back(ReplaceConnection{restart_update_checks});
  }
  void update_claude_gateway(std::optional<runtime::OneshotSender<GatewayHold>> reply = std::nullopt) {
    steps.emplace_back(UpdateClaudeGateway{std::move(reply)});
  }
  void check_for_update(bool report_always, std::optional<runtime::OneshotSender<UpdateOutcome>> reply = {}) {
    steps.emplace_back(CheckForUpdate{report_always, std::move(reply)});
  }
  void publish_analytics(std::vector<telemetry::analytics::BatchToSend> batches) {
    steps.emplace_back(PublishAnalytics{std::move(batches)});
  }
  void publish_metrics(transport::messages::MetricsSample sample) { steps.emplace_back(PublishMetrics{std::move(sample)}); }
  void update_connected_tools(bool engine_ready) { steps.emplace_back(UpdateConnectedTools{engine_ready}); }
};

}  // namespace vurn_core::daemon
