// The loop's handlers of what the serving proxy and the classifier engines report: finished
// requests feed the metrics and become model results, detections become model results.

#include "core/daemon/agent.hpp"
#include "core/foundation/log.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/transport/mod.hpp"

namespace vurn_core::daemon {

boost::asio::awaitable<void> handle_request_stats(Agent& a, reporting::metrics::FinishedRequestStats stats) {
  auto& s = a.st();
  reporting::metrics::record_request_metrics(s.metrics, stats, s.desired, a.clock.now());
  if (!a.conn().has_session()) co_return;
  auto result = reporting::telemetry_publish::build_model_result(s.desired, s.session, stats);
  if (!result) co_return;
  auto put = co_await transport::publish_model_result(a.conn().transport, result->first, result->second, a.clock);
  if (!put) LOG_DEBUG("vurn_core::daemon", "results publish failed", {"error", put.error()});
}

boost::asio::awaitable<void> handle_classifier_detection(Agent& a, ClassifierDetection detection) {
  auto& s = a.st();
  if (!a.conn().has_session() || !s.session) co_return;
  auto result = reporting::telemetry_publish::build_detection_result(s.desired, s.session, detection, a.clock.wall_now());
  if (!result) co_return;
  LOG_INFO("vurn_core::daemon", "classifier detection published", {"pipeline_id", detection.pipeline_id});
  LOG_DEBUG("vurn_core::daemon", "classifier detection", {"label", detection.label},
            {"confidence", detection.confidence});
  auto put = co_await transport::publish_model_result(a.conn().transport, result->first, result->second, a.clock);
  if (!put) LOG_DEBUG("vurn_core::daemon", "results publish failed", {"error", put.error()});
}

}  // namespace vurn_core::daemon
