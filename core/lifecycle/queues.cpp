#include "core/lifecycle/queues.hpp"

namespace vurn_core::lifecycle {

bool ReconcileRequest::needs_permit() const noexcept {
  if (const auto* reconcile = std::get_if<Reconcile>(&value)) {
    return reconcile->context.cid.has_value() || reconcile->context.start_pipeline.has_value();
  }
  return std::holds_alternative<Uninstall>(value) || std::holds_alternative<StageUpdate>(value);
}

std::pair<ReconcileSender, runtime::Receiver<ReconcileItem>> reconcile_queue() {
  auto [tx, rx] = runtime::unbounded_channel<ReconcileItem>();
  return {ReconcileSender{std::move(tx), runtime::Semaphore::create(kChangePermits)}, std::move(rx)};
}

namespace {

ReconcileSend queue(const ReconcileSender& sender, ReconcileRequest request, std::optional<runtime::Permit> permit) {
  if (!sender.tx || sender.tx.is_closed()) return ReconcileSend::QueueClosed;
  // A refused send drops the request, and its permit with it.
  return sender.tx.send(ReconcileItem{std::move(request), std::move(permit)}) ? ReconcileSend::Queued
                                                                              : ReconcileSend::QueueClosed;
}

}  // namespace

ReconcileSend send_reconcile_request(const ReconcileSender& sender, ReconcileRequest request) {
  std::optional<runtime::Permit> permit;
  if (request.needs_permit()) {
    permit = sender.limiter ? sender.limiter->try_acquire() : std::nullopt;
    if (!permit) return ReconcileSend::NoPermit;
  }
  return queue(sender, std::move(request), std::move(permit));
}

ReconcileSend send_reconcile_request_with_permit(const ReconcileSender& sender, ReconcileRequest request,
                                                 runtime::Permit permit) {
  if (!request.needs_permit()) {
    permit.release();
    return queue(sender, std::move(request), std::nullopt);
  }
  return queue(sender, std::move(request), std::move(permit));
}

}  // namespace vurn_core::lifecycle
