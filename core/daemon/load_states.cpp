// The models' load states brought in line with the engines' health, and the GPU memory re-read
// that waits for no model to be loading or loaded.

#include <utility>

#include "core/daemon/agent.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/mod.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

boost::asio::awaitable<void> refresh_model_load_states(Agent& a, bool gpu_reread_check) {
  auto& s = a.st();
  const auto changed = lifecycle::model_runtime::update_model_load_states(s.runtime, s.desired, s.engine_statuses,
                                                               a.clock.wall_now());
  if (a.conn().has_session()) {
    for (const auto& id : changed) {
      auto it = s.runtime.load_states.find(id);
      if (it == s.runtime.load_states.end()) continue;
      const auto& record = it->second;
      // Serving names are free text; one that cannot stand in a key is skipped.
      if (!transport::zenoh::is_key_id(record.alias)) {
        LOG_DEBUG("vurn_core::daemon", "model status not published: unusable model name", {"model", record.alias});
        continue;
      }
      auto message = lifecycle::model_runtime::apply_model_runtime(record, transport::messages::ModelStatusMessage{});
      (void)co_await transport::publish_model_status(a.conn().transport, record.alias, message);
    }
  }
  if (!gpu_reread_check) co_return;
  if (lifecycle::model_runtime::any_model_active(s.runtime)) {
    s.runtime.gpu_memory_reread_deferred = true;
  } else if (std::exchange(s.runtime.gpu_memory_reread_deferred, false)) {
    spawn_gpu_memory_reread(a.ex, a.ctx.root, a.st().engines->gpu_probe(), a.ctx.request_tx);
  }
}

void spawn_gpu_memory_reread(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                             std::shared_ptr<engines::gpu::GpuProbe> gpu, RequestSender request_tx) {
  runtime::spawn_detached(ex, [](std::filesystem::path dir, std::shared_ptr<engines::gpu::GpuProbe> probe,
                                 RequestSender tx) -> runtime::Task<void> {
    try {
      co_await runtime::spawn_blocking([dir, probe] { probe->read_gpu_memory(dir, runtime::Duration::zero()); });
    } catch (...) {
      co_return;  // the reading ended abnormally: nothing to report
    }
    (void)co_await tx.send(AgentRequest{AgentRequest::GpuMemoryRead{}});
  }(engines::llm::builds::llama_build_dir(root), std::move(gpu), std::move(request_tx)));
}

}  // namespace vurn_core::daemon

