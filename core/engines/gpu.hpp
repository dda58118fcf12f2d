#pragma once

// The GPUs this computer has, as the installed language-model server lists them
// (`llama-server --list-devices`), kept in one process-wide cache; the same listing narrowed to
// one device kind checks whether an engine build can use a GPU. Also the GPU driver's description,
// read once per process.
//
// Every listing runs under one process-wide listing lock, so at most one runs at a time. The probe
// time is read from the GPU clock (the system clock unless a test sets another). All of this
// blocks: async callers run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/facts/facts.hpp"
#include "core/runtime/process.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::engines::gpu {

inline constexpr std::uint64_t kHeadroomBytes = 1ull << 30;
inline constexpr std::chrono::seconds kListingTimeLimit{60};
inline constexpr std::chrono::seconds kProbeMinAge{120};

// One device as the listing shows it: "Vulkan0: Test GPU (24560 MiB, 23000 MiB free)".
struct GpuView {
  std::string device;  // the engine's device id ("Vulkan0", "CUDA0")
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;

  friend bool operator==(const GpuView&, const GpuView&) = default;
};

enum class GpuFailureKind { Cuda, Vulkan };

struct GpuFailure {
  GpuFailureKind kind;
  std::string text;  // at most 300 characters, the home folder shown as "~"
  friend bool operator==(const GpuFailure&, const GpuFailure&) = default;
};

// The first line (of an engine's log or error output) that shows a CUDA or Vulkan failure of a
// GPU build: the build cannot run on this computer's GPU.
std::optional<GpuFailure> classify_gpu_failure(std::string_view text);

// The device lines of a listing; every other line is skipped.
std::vector<GpuView> parse_device_lines(std::string_view output);

// `<build_dir>/llama-server --list-devices` with LD_LIBRARY_PATH set to the build folder.
process::Command list_devices_command(const std::filesystem::path& build_dir);

// Lists the devices and stores them in the cache, unless the last store is younger than
// `min_age`. A listing that does not run or fails leaves the cache as it was and only sets the
// probe time.
void read_gpu_memory(const std::filesystem::path& build_dir, runtime::Duration min_age);

struct DeviceListing {
  enum class Outcome { Found, NotRun, Failed };
  Outcome outcome = Outcome::NotRun;
  std::string text;          // the failure, for Failed
  bool gpu_failure = false;  // the failure shows the build cannot use this GPU
};

// Whether the build lists a device whose id begins with `kind` ("CUDA", "Vulkan"); when it does the
// whole listing is stored in the cache. The minimum age does not apply.
DeviceListing list_engine_devices(const std::filesystem::path& build_dir, std::string_view kind);

// Stores a listing (empty: the listing ran and found no GPU) and sets the probe time.
void store_probed_gpus(std::vector<GpuView> gpus);

// Forgets the cache and the probe time (waits for a listing in progress).
void clear_gpu_cache();

// Usable bytes (each device's free memory less 1 GiB, never below 0) and the device names; none
// before a store, for an empty list, or when the sum is 0.
std::optional<std::pair<std::uint64_t, std::vector<std::string>>> cached_gpu_memory();

// The memory budget for models: the GPU budget (cached_gpu_memory) when the probe found GPUs,
// else two thirds of the system memory.
std::uint64_t memory_budget_bytes();
// facts::memory_fit_class_for over the system memory and that budget.
int memory_fit_class(const std::vector<facts::ModelFit>& models);

struct GpuFit {
  bool present = false;  // a listing found at least one device
  std::uint64_t usable_bytes = 0;
};
GpuFit gpu_memory_for_fit();

// A copy of the cached list, or none before a store.
std::optional<std::vector<GpuView>> gpu_devices_snapshot();

// When `<build_dir>/llama-server` is a regular file, refreshes the cache on a detached thread.
void start_gpu_probe_thread(const std::filesystem::path& build_dir);

// The GPU driver's description, read once per process from NVIDIA's management library:
// "<driver version> (CUDA <major>.<minor>)"; none when the library is missing or gives nothing.
std::optional<std::string> gpu_driver_description();

// --- tests ------------------------------------------------------------------------------------------

// The clock the probe time is read from; null restores the system clock.
void set_gpu_clock(runtime::Clock* clock);
runtime::Clock& gpu_clock();
// The listing's time limit (60 s unless changed).
void set_listing_time_limit(std::chrono::nanoseconds limit);
// Replaces the driver description (an empty optional inside: no driver); none reads it again.
void set_gpu_driver_description(std::optional<std::optional<std::string>> description);
// Back to the state at process start: no cache, no probe time, the system clock, the 60 s limit,
// the driver description unread.
void reset_gpu_state();

}  // namespace vurn_core::engines::gpu
