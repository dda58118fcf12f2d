/*
 * Traces an executor back to its runtime: mark_worker hangs a pointer to the worker list on a
 * context as an Asio service, and both lookups strip a strand, then read that pointer from the
 * context underneath.
 */
#include "core/runtime/executors.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace vurn_core::runtime {

namespace asio = boost::asio;

namespace {

// A service of this kind on a context marks it as a runtime's worker.
class WorkerMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;  // Asio's key of the service kind, one per program
  explicit WorkerMark(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  const std::vector<asio::any_io_executor>* workers = nullptr;
};

WorkerMark* worker_mark(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // Asked first because use_service would create a missing service, and so mark a foreign context
  // with a null list.
  if (!asio::has_service<WorkerMark>(ctx)) return nullptr;
  return &asio::use_service<WorkerMark>(ctx);
}

asio::any_io_executor inner(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace

void mark_worker(asio::execution_context& ctx, const std::vector<asio::any_io_executor>& workers) {
  // Marking the same context twice throws service_already_exists.
  asio::make_service<WorkerMark>(ctx).workers = &workers;
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  asio::any_io_executor base = inner(ex);
  if (worker_mark(base) != nullptr) return base;
  // Each call makes a separate strand, so handlers are serialized only among users of the same
  // returned executor.
  return asio::make_strand(base);
}

std::vector<asio::any_io_executor> worker_executors(const asio::any_io_executor& ex) {
  if (auto* mark = worker_mark(inner(ex))) return *mark->workers;
  return {ex};
}

}  // namespace vurn_core::runtime
