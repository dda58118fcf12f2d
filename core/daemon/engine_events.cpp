/*
 * Folds one engine event into the models' runtime records and turns its outcome into log lines and
 * restart requests for the reconciler, which leave through the outbox. Whatever the outcome, the
 * load states are then recomputed and a status is asked for.
 */
#include "core/daemon/engine_events.hpp"

#include <utility>
#include <variant>

#include "core/connect/connect_folder.hpp"
#include "core/connect/ports.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::daemon {

namespace {

constexpr const char* kTarget = "vurn_core::daemon";

}  // namespace

void handle_engine_event(lifecycle::Models& models, const state::desired::DesiredState& desired, bool connected,
                         runtime::Instant now, runtime::WallTime wall_now, lifecycle::Outbox& out, engines::EngineEvent event) {
  using Outcome = lifecycle::model_runtime::EngineEventOutcome;
  using lifecycle::ReconcileRequest;
  auto outcome = lifecycle::model_runtime::record_engine_event(models.runtime, std::move(event));
  if (auto* f = std::get_if<Outcome::LoadFailed>(&outcome.what)) {
    LOG_WARN(kTarget, "model failed to load", {"model", f->model}, {"error", f->error});
    // The gap is measured from the last restart asked for here, not from the last failure: after a
    // restart at second 10, a port failure at second 35 is only logged, and one at second 40 asks
    // again.
    if (connect::port_in_use_text(f->error) &&
        (!models.last_free_port_restart || now - *models.last_free_port_restart >= kFreePortRestartGap)) {
      models.last_free_port_restart = now;
      LOG_INFO(kTarget, "starting the model engine again on free ports", {"model", f->model});
      out.requests.push_back(ReconcileRequest{ReconcileRequest::RestartEngine{desired, "llm"}});
    }
  } else if (auto* p = std::get_if<Outcome::PartlyOnCpu>(&outcome.what)) {
    LOG_WARN(kTarget, "model loaded partly on the CPU", {"model", p->model}, {"on_gpu", p->on_gpu},
             {"total", p->total});
  } else if (auto* r = std::get_if<Outcome::RestartEngine>(&outcome.what)) {
    out.requests.push_back(ReconcileRequest{ReconcileRequest::RestartEngine{desired, r->engine}});
  }
  // Runs after the outcome is handled, even when no branch above matched, since recording the
  // event may have changed a load state.
  lifecycle::refresh_model_load_states(models, desired, connected, wall_now, out, true);
  out.status = true;
}

}  // namespace vurn_core::daemon
