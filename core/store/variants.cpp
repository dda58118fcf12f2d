#include "core/store/variants.hpp"

#include <mutex>
#include <optional>

#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::store {

namespace {

std::mutex g_mutex;
std::function<std::vector<std::string>()> g_source;     // guarded by g_mutex
std::optional<std::vector<std::string>> g_candidates;  // guarded by g_mutex

std::vector<std::string> compute_candidates() {
  if (auto pin = facts::engine_build_pin()) {
    LOG_INFO("vurn_core::store", "engine build pinned by TESSARYN_ENGINE_BUILD", {"build", *pin});
    if (*pin == "cpu") return {""};
    return {"-" + *pin, ""};
  }
  std::vector<std::string> list;
  if (platform::find_on_path("nvidia-smi") || platform::find_on_path("rocm-smi")) list.emplace_back("-vulkan");
  list.emplace_back("");
  std::string accel = "[";
  for (const auto& c : list) {
    if (c.empty()) continue;
    if (accel.size() > 1) accel += ", ";
    accel += "\"" + c.substr(1) + "\"";
  }
  accel += "]";
  LOG_INFO("vurn_core::store", "gpu probe (engine builds preferred in this order, cpu fallback)", {"accel", accel});
  return list;
}

}  // namespace

std::vector<std::string> engine_build_candidates() {
  std::lock_guard lock(g_mutex);
  if (!g_candidates) g_candidates = compute_candidates();
  return *g_candidates;
}

std::vector<std::string> engine_build_variants() {
  std::function<std::vector<std::string>()> s;
  {
    std::lock_guard lock(g_mutex);
    s = g_source;
  }
  return s ? s() : engine_build_candidates();
}

void set_engine_build_variants(std::function<std::vector<std::string>()> s) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(s);
}

void reset_engine_build_candidates() {
  std::lock_guard lock(g_mutex);
  g_candidates.reset();
}

}  // namespace vurn_core::store
