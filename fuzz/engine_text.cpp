// What the engine programs and model folders hand the agent: device listings, model-server log
// lines and a model folder's config.json.
#include "fuzz/fuzz.hpp"
#include "core/engines/gpu.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/engines/llm/model_folder.hpp"

namespace scan = vurn_core::engines::llm::log_scan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vurn_fuzz::text(data, size);
  for (const auto& g : vurn_core::engines::gpu::parse_device_lines(text))
    if (g.total_bytes == 0) vurn_fuzz::fault("a device line with no memory", g.device);
  if (auto f = vurn_core::engines::gpu::classify_gpu_failure(text); f && f->text.size() > 4 * 300)
    vurn_fuzz::fault("a GPU failure text past its limit", f->text);
  (void)scan::parse_offloaded_layers(text);
  (void)scan::clip_log_text(text);
  (void)scan::sanitize_log_name(text);
  (void)vurn_core::engines::llm::model_folder::shape_from_config_text(text);
  return 0;
}
