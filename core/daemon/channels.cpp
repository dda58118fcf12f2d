#include "core/daemon/channels.hpp"

#include "core/daemon/status/publish.hpp"

namespace vurn_core::daemon {

DaemonChannels new_daemon_channels(std::filesystem::path root, bool headless, UserDirs user_dirs) {
  auto [status_tx, status_rx] = runtime::watch(status::initial_status_snapshot());
  auto [request_tx, request_rx] = runtime::channel<AgentRequest>(kRequestQueueCapacity);
  auto [show_tx, show_rx] = runtime::watch<std::uint64_t>(0);
  RequestSender ui_tx = request_tx;
  DaemonChannels ch{
      DaemonContext{std::move(root), std::move(status_tx), std::move(request_tx), std::move(request_rx),
                    std::move(show_tx), headless, std::move(user_dirs), nullptr},
      std::move(status_rx), std::move(ui_tx), std::move(show_rx)};
  return ch;
}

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

}  // namespace vurn_core::daemon
