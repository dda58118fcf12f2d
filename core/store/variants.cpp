/*
 * Turns the pinned build, or a look for GPU tools on PATH, into an ordered list of build suffixes
 * that always ends with the CPU build's empty one.
 */
#include "core/store/variants.hpp"

#include "core/foundation/log.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::store {

std::vector<std::string> find_engine_build_candidates(const std::optional<std::string>& pin) {
  if (pin) {
    LOG_INFO("vurn_core::store", "engine build pinned by TESSARYN_ENGINE_BUILD", {"build", *pin});
    if (*pin == "cpu") return {""};
    return {"-" + *pin, ""};
  }
  std::vector<std::string> list;
  if (find_on_path("nvidia-smi") || find_on_path("rocm-smi")) list.emplace_back("-vulkan");
  list.emplace_back("");
  std::string accel = "[";
  for (const auto& c : list) {
    // The CPU entry is left out and the dash dropped: "-vulkan" is logged as ["vulkan"], a
    // CPU-only list as [].
    if (c.empty()) continue;
    if (accel.size() > 1) accel += ", ";
    accel += "\"" + c.substr(1) + "\"";
  }
  accel += "]";
  LOG_INFO("vurn_core::store", "gpu probe (engine builds preferred in this order, cpu fallback)", {"accel", accel});
  return list;
}

}  // namespace vurn_core::store
