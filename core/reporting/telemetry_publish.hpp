#pragma once

// The model result the agent reports for every request the serving proxy finished (which model,
// what kind of work, when and how long, a few facts about the request; never its output) and for
// every classifier detection, and why a model cannot serve.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lifecycle/outbox.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/reporting/metrics.hpp"
#include "core/status/records.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "core/transport/messages.hpp"

namespace vurn_core::reporting::telemetry_publish {

// The model-results key and the result; none without a session or when no pipeline of this
// device can be named for a local request.
std::optional<std::pair<std::string, transport::messages::ModelResult>> build_model_result(
    const state::desired::DesiredState& desired, const std::optional<state::session::Session>& session,
    const metrics::FinishedRequestStats& stats);

// The model-results key and the result of one classifier detection: the label as the output with
// its confidence; none without a session or for a pipeline that is no classifier of this device.
std::optional<std::pair<std::string, transport::messages::ModelResult>> build_detection_result(
    const state::desired::DesiredState& desired, const std::optional<state::session::Session>& session,
    const lifecycle::ClassifierDetection& detection, std::chrono::system_clock::time_point at);

// One finished request of the serving proxy: the metrics state, then its model result while a
// Brennix session is held (`connected`).
void handle_request_stats(metrics::MetricsState& metrics, const state::desired::DesiredState& desired,
                          const std::optional<state::session::Session>& session, bool connected, runtime::Instant now,
                          lifecycle::Outbox& out, metrics::FinishedRequestStats stats);
// One classifier detection: a model result while a Brennix session is held, else dropped.
void handle_classifier_detection(const state::desired::DesiredState& desired,
                                 const std::optional<state::session::Session>& session, bool connected,
                                 std::chrono::system_clock::time_point now, lifecycle::Outbox& out,
                                 const lifecycle::ClassifierDetection& detection);

// Why the listed model cannot be turned on for serving, or none (also for an unlisted id).
std::optional<std::string_view> model_not_servable_reason(const std::vector<status::ModelView>& models,
                                                          std::string_view pipeline_id);

}  // namespace vurn_core::reporting::telemetry_publish
