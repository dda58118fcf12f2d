/*
 * Wires the agent's engine worker together and starts it. The caller's queues, clock and engine
 * context are put into the engine set's options and the reconciler's config, the engine set is
 * built from those options, and the reconciler starts with that set. What comes back are the queue
 * ends from the reconciler's handle.
 */
#include "core/lifecycle/engine_worker.hpp"

#include <memory>
#include <utility>

#include "core/facts/port_holder.hpp"
#include "core/http/client.hpp"
#include "core/lifecycle/engine_set.hpp"
#include "core/lifecycle/reconciler.hpp"

namespace vurn_core::lifecycle {

EngineWorker start_engine_reconciler(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                                     runtime::Clock& clock, runtime::Sender<ClassifierDetection> classifier_tx,
                                     runtime::Sender<engines::EngineEvent> engine_events_tx,
                                     std::shared_ptr<engines::EngineContext> engines,
                                     engine_set::EngineSetOptions options) {
  reconciler::ReconcilerConfig config;
  config.root = root;
  config.classifier_tx = std::move(classifier_tx);
  config.executor = ex;
  // Only the address is kept, so the clock must outlive the reconciler.
  config.clock = &clock;
  // The engines' jobs ask the local engine with the engine key: only this account's listener.
  http::ClientOptions client;
  client.accept_connection = facts::far_end_of_own_account;
  config.client = std::make_shared<http::Client>(ex, clock, client);
  // The sidecars' log writers read the free space that the agent last measured.
  auto free_space = [engines]() -> std::optional<std::uint64_t> { return engines->free_disk_bytes(); };
  options.llm.free_space = free_space;
  // The free_space callback captured its own share of the context, so moving this one away leaves
  // the callback valid for both engines.
  options.llm.engines = std::move(engines);
  options.stt.free_space = free_space;
  config.engines = engine_set::make_engine_set(std::move(engine_events_tx), clock, std::move(options));
  reconciler::ReconcilerHandle handle = reconciler::start_reconciler(std::move(config));
  return EngineWorker{std::move(handle.requests), std::move(handle.job_events_rx), std::move(handle.job_events_tx)};
}

}  // namespace vurn_core::lifecycle
