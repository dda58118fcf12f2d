/*
 * Turns the agent's messages into single puts on the keys of its device. Every operation returns
 * success at once when there is no transport; otherwise it works out its key and its body and
 * hands both to put_on, which returns the key's failure or awaits zenoh::put_body. No state is
 * kept here: the device id, the routes and the session all come from the transport passed in.
 */
#include "core/transport/publish.hpp"

namespace vurn_core::transport {

namespace {

// The common tail of every operation: the key's failure or the put's outcome.
PutResult put_on(const zenoh::ZenohTransport& transport, Result<std::string, CoreError> key, std::string body) {
  // The body was serialised before this check, so a bad key just drops it and the session is not
  // touched.
  if (!key) co_return fail(std::move(key).error());
  auto r = co_await zenoh::put_body(transport, std::move(*key), std::move(body));
  co_return r;
}

}  // namespace

PutResult publish_command_result(const MaybeTransport& transport, std::string_view command_id,
                                 const messages::CommandResult& result) {
  // Arguments passed by reference or view are not copied into the coroutine, so the caller keeps
  // them alive until the task has finished. This holds for the operations below too.
  if (!transport) co_return Result<void, CoreError>{};
  auto r =
      co_await put_on(*transport, zenoh::command_result_key(transport->device_id, transport->routes, command_id),
                      messages::to_json_text(result));
  co_return r;
}

PutResult publish_model_status(const MaybeTransport& transport, std::string_view model_id,
                               const messages::ModelStatusMessage& status) {
  if (!transport) co_return Result<void, CoreError>{};
  auto r = co_await put_on(*transport, zenoh::model_status_key(transport->device_id, transport->routes, model_id),
                           messages::to_json_text(status));
  co_return r;
}

PutResult publish_deploy_progress(const MaybeTransport& transport, std::string_view model_id,
                                  const messages::DeployProgress& progress) {
  if (!transport) co_return Result<void, CoreError>{};
  auto r =
      co_await put_on(*transport, zenoh::deploy_progress_key(transport->device_id, transport->routes, model_id),
                      messages::to_json_text(progress));
  co_return r;
}

PutResult publish_metrics(const MaybeTransport& transport, const messages::MetricsSample& sample,
                          runtime::Clock& clock) {
  if (!transport) co_return Result<void, CoreError>{};
  // The clock is read while the key is built, before the put is awaited.
  auto r =
      co_await put_on(*transport, zenoh::metrics_key(transport->device_id, transport->routes, clock.wall_now()),
                      messages::to_json_text(sample));
  co_return r;
}

PutResult publish_log(const MaybeTransport& transport, const messages::LogRecord& record) {
  if (!transport) co_return Result<void, CoreError>{};
  auto r = co_await put_on(*transport, zenoh::logs_key(transport->device_id, transport->routes),
                           messages::to_json_text(record));
  co_return r;
}

PutResult publish_analytics(const MaybeTransport& transport,
                            const std::vector<telemetry::analytics::Event>& events) {
  if (!transport) co_return Result<void, CoreError>{};
  auto r = co_await put_on(*transport, zenoh::analytics_key(transport->device_id, transport->routes),
                           messages::analytics_body(events));
  co_return r;
}

PutResult publish_model_result(const MaybeTransport& transport, std::string_view results_key,
                               const messages::ModelResult& result, runtime::Clock& clock) {
  if (!transport) co_return Result<void, CoreError>{};
  // The caller's key is only extended here: "a/results" at 1.5 s after the epoch becomes
  // "a/results/1500000000".
  std::string key = std::string(results_key) + "/" + zenoh::epoch_nanos_text(clock.wall_now());
  auto r = co_await put_on(*transport, std::move(key), messages::to_json_text(result));
  co_return r;
}

}  // namespace vurn_core::transport
