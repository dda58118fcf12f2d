#pragma once

// The GPUs found by the start-up probe, kept in one process-wide cache.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vurn_core::engines::gpu {

struct GpuInfo {
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::optional<std::string> driver;  // driver version, when known
};

// Stores the probed list (the probe calls it once; a later call replaces the list).
void store_probed_gpus(std::vector<GpuInfo> gpus);

// Forgets the probed list (tests).
void clear_probed_gpus();

// The GPU budget in bytes with a copy of the probed list: the sum over the GPUs of free memory
// less 1 GiB (a GPU with less than 1 GiB free counts 0). None before the probe stored its list,
// when it found no GPU, or when the sum is 0.
std::optional<std::pair<std::uint64_t, std::vector<GpuInfo>>> cached_gpu_memory();

}  // namespace vurn_core::engines::gpu
