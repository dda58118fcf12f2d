#pragma once

// The publish operations: each builds its key, serialises its body and puts it through the
// transport's session. Without a transport they succeed at once and build nothing. None retries,
// queues or logs; success means the session took the put.

#include <optional>
#include <string_view>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/transport/messages.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::transport {

using MaybeTransport = std::optional<zenoh::ZenohTransport>;
using PutResult = runtime::Task<Result<void, CoreError>>;

using zenoh::publish_lifecycle;

PutResult publish_command_result(const MaybeTransport& transport, std::string_view command_id,
                                 const messages::CommandResult& result);
PutResult publish_model_status(const MaybeTransport& transport, std::string_view model_id,
                               const messages::ModelStatusMessage& status);
PutResult publish_deploy_progress(const MaybeTransport& transport, std::string_view model_id,
                                  const messages::DeployProgress& progress);
// On the metrics key with the wall-clock time of the put read from `clock`.
PutResult publish_metrics(const MaybeTransport& transport, const messages::MetricsSample& sample,
                          runtime::Clock& clock);
PutResult publish_log(const MaybeTransport& transport, const messages::LogRecord& record);
PutResult publish_analytics(const MaybeTransport& transport,
                            const std::vector<telemetry::analytics::Event>& events);
// On `results_key` + "/" + the wall-clock time of the put.
PutResult publish_model_result(const MaybeTransport& transport, std::string_view results_key,
                               const messages::ModelResult& result, runtime::Clock& clock);

}  // namespace vurn_core::transport
