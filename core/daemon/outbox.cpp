// The loop's end of a handler's outbox.

#include <utility>
#include <variant>

#include "core/daemon/mod.hpp"
#include "core/daemon/agent.hpp"
#include "core/daemon/command_handling.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

boost::asio::awaitable<void> send_outbox(Agent& a, lifecycle::Outbox out) {
  using lifecycle::Outbox;
  for (auto& message : out.messages) {
    if (auto* result = std::get_if<Outbox::CommandResult>(&message)) {
      co_await report_command_result(a, result->cid, result->status, std::move(result->output));
    } else if (auto* status = std::get_if<Outbox::ModelStatus>(&message)) {
      // Model ids are free text; one that cannot stand in a key is not published.
      if (!transport::zenoh::is_key_id(status->model_id)) continue;
      a.conn().publisher.publish(a.conn().transport,
                                 Publication::ModelStatus{std::move(status->model_id), std::move(status->status)});
    } else if (auto* progress = std::get_if<Outbox::DeployProgress>(&message)) {
      if (!transport::zenoh::is_key_id(progress->pipeline_id)) continue;
      a.conn().publisher.publish(a.conn().transport, Publication::DeployProgress{std::move(progress->pipeline_id),
                                                                                 std::move(progress->progress)});
    } else if (auto* result = std::get_if<Outbox::ModelResult>(&message)) {
      a.conn().publisher.publish(a.conn().transport,
                                 Publication::ModelResult{std::move(result->key), std::move(result->result)});
    }
  }
  for (auto& request : out.requests) (void)send_reconcile_request(a.reconcile_tx(), std::move(request));
  if (out.reconcile) a.request_reconcile();
  if (out.routing) co_await a.refresh_routing_policy(false);
  if (out.serving) refresh_serving_state(a.serving, a.watches, a.desired, a.models, a.catalogue, a.device);
  if (out.load_states) {
    lifecycle::Outbox states;
    lifecycle::refresh_model_load_states(a.models, a.desired, a.conn().has_session(), a.clock.wall_now(),
                                         states, false);
    co_await send_outbox(a, std::move(states));
  }
  if (out.status) a.publish_status();
  if (out.gpu_memory_reread) spawn_gpu_memory_reread(a.ex, a.ctx.root, a.serving.engines->gpu_probe(), a.ctx.request_tx);
}

}  // namespace vurn_core::daemon
