#pragma once

// The GPUs this computer has, as the installed language-model server lists them
// (`llama-server --list-devices`), kept in the GPU probe's cache; the same listing narrowed to
// one device kind checks whether an engine build can use a GPU. Also the GPU driver's description,
// read once by each probe.
//
// The agent makes one probe and shares it. Every listing of a probe runs under its listing lock,
// so at most one runs at a time; the probe time is read from the probe's clock. All of this
// blocks: async callers run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
runtime::process::Command list_devices_command(const std::filesystem::path& build_dir);

struct DeviceListing {
  enum class Outcome { Found, NotRun, Failed };
  Outcome outcome = Outcome::NotRun;
  std::string text;          // the failure, for Failed
  bool gpu_failure = false;  // the failure shows the build cannot use this GPU
};

struct GpuFit {
  bool present = false;  // a listing found at least one device
  std::uint64_t usable_bytes = 0;
};

// NVIDIA's management library's description of the driver: "<driver version> (CUDA
// <major>.<minor>)"; none when the library is missing or gives nothing.
std::optional<std::string> read_nvml_driver_description();

struct GpuProbeOptions {
  // How long one listing may run.
  std::chrono::nanoseconds listing_limit = kListingTimeLimit;
  // Reads the driver's description; read_nvml_driver_description when empty.
  std::function<std::optional<std::string>()> read_driver;
};

class GpuProbe {
 public:
  // The probe time is read from `clock`.
  explicit GpuProbe(runtime::Clock& clock, GpuProbeOptions options = {});
  GpuProbe(const GpuProbe&) = delete;
  GpuProbe& operator=(const GpuProbe&) = delete;

  // Lists the devices and stores them in the cache, unless the last store is younger than
  // `min_age`. A listing that does not run or fails leaves the cache as it was and only sets the
  // probe time.
  void read_gpu_memory(const std::filesystem::path& build_dir, runtime::Duration min_age);

  // Whether the build lists a device whose id begins with `kind` ("CUDA", "Vulkan"); when it does
  // the whole listing is stored in the cache. The minimum age does not apply.
  DeviceListing list_engine_devices(const std::filesystem::path& build_dir, std::string_view kind);

  // Stores a listing (empty: the listing ran and found no GPU) and sets the probe time.
  void store_probed_gpus(std::vector<GpuView> gpus);

  // Forgets the cache and the probe time (waits for a listing in progress).
  void clear_gpu_cache();

  // Usable bytes (each device's free memory less 1 GiB, never below 0) and the device names; none
  // before a store, for an empty list, or when the sum is 0.
  std::optional<std::pair<std::uint64_t, std::vector<std::string>>> cached_gpu_memory() const;

  // The memory budget for models: the GPU budget (cached_gpu_memory) when the probe found GPUs,
  // else two thirds of the system memory.
  std::uint64_t memory_budget_bytes() const;
  // facts::memory_fit_class_for over the system memory and that budget.
  int memory_fit_class(const std::vector<facts::ModelFit>& models) const;

  GpuFit gpu_memory_for_fit() const;

  // A copy of the cached list, or none before a store.
  std::optional<std::vector<GpuView>> gpu_devices_snapshot() const;

  // The driver's description, read on first use and kept.
  std::optional<std::string> gpu_driver_description();

 private:
  std::optional<runtime::process::ProcessOutput> run_listing(const std::filesystem::path& build_dir) const;
  void set_probe_time_now();

  runtime::Clock* clock_;
  GpuProbeOptions options_;
  // Lock order: listing, then cache, then probe time.
  std::mutex listing_;
  mutable std::mutex cache_mutex_;
  std::optional<std::vector<GpuView>> cache_;  // guarded by cache_mutex_
  std::mutex probe_mutex_;
  std::optional<runtime::Instant> probe_time_;  // guarded by probe_mutex_
  std::mutex driver_mutex_;
  std::optional<std::optional<std::string>> driver_;  // guarded by driver_mutex_; outer none: unread
};

// When `<build_dir>/llama-server` is a regular file, refreshes the probe's cache on a detached
// thread, which keeps the probe alive while it runs.
void start_gpu_probe_thread(std::shared_ptr<GpuProbe> probe, const std::filesystem::path& build_dir);

}  // namespace vurn_core::engines::gpu
