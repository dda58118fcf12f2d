// The GPU memory re-read that waited for no model to be loading or loaded.

#include <utility>

#include "core/daemon/agent.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/publish.hpp"
#include "core/transport/zenoh.hpp"

namespace vurn_core::daemon {

void spawn_gpu_memory_reread(const boost::asio::any_io_executor& ex, const std::filesystem::path& root,
                             std::shared_ptr<engines::gpu::GpuProbe> gpu, RequestSender request_tx) {
  runtime::spawn_detached(ex, [](std::filesystem::path dir, std::shared_ptr<engines::gpu::GpuProbe> probe,
                                 RequestSender tx) -> runtime::Task<void> {
    try {
      // No minimum age: this reading is asked for once the models have settled, so one younger
      // than the others' 120 s was taken while a model was loading or loaded, and is the one to
      // replace.
      co_await runtime::spawn_blocking([dir, probe] { probe->read_gpu_memory(dir, runtime::Duration::zero()); });
    } catch (...) {
      co_return;  // the reading ended abnormally: nothing to report
    }
    (void)co_await tx.send(AgentRequest{AgentRequest::GpuMemoryRead{}});
  }(engines::llm::builds::llama_build_dir(root), std::move(gpu), std::move(request_tx)));
}

}  // namespace vurn_core::daemon

