/*
 * Holds one mutex-guarded GPU list for the process and sums it into a memory budget.
 */
#include "vurn_core/engines/gpu.hpp"

#include <mutex>

namespace vurn_core::engines::gpu {

namespace {
std::mutex g_mutex;
std::optional<std::vector<GpuInfo>> g_gpus;  // guarded by g_mutex
constexpr std::uint64_t kGiB = 1ull << 30;
}  // namespace

void store_probed_gpus(std::vector<GpuInfo> gpus) {
  std::lock_guard lock(g_mutex);
  g_gpus = std::move(gpus);
}

void clear_probed_gpus() {
  std::lock_guard lock(g_mutex);
  g_gpus.reset();
}

std::optional<std::pair<std::uint64_t, std::vector<GpuInfo>>> cached_gpu_memory() {
  std::vector<GpuInfo> copy;
  {
    std::lock_guard lock(g_mutex);
    if (!g_gpus) return std::nullopt;
    copy = *g_gpus;
  }
  if (copy.empty()) return std::nullopt;
  std::uint64_t budget = 0;
  for (const auto& g : copy) {
    // Compared before subtracting because the type is unsigned: 512 MiB free would otherwise wrap
    // to a huge number.
    std::uint64_t usable = g.free_bytes > kGiB ? g.free_bytes - kGiB : 0;
    // Tests the remaining room first, so a sum past the 64-bit limit stays at the maximum.
    budget = budget > UINT64_MAX - usable ? UINT64_MAX : budget + usable;
  }
  if (budget == 0) return std::nullopt;
  return std::make_pair(budget, std::move(copy));
}

}  // namespace vurn_core::engines::gpu
