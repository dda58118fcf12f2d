#pragma once

// The GPU load of the device sample: the busiest GPU's utilisation in percent, or -1 when no
// source can tell. Three sources: NVIDIA's management library loaded at run time, a long-running
// `nvidia-smi` read by a thread named "gpu-watch" (only when the library is unavailable), and the
// gpu_busy_percent files of the kernel's DRM drivers. Every failure of a source gives -1 for that
// source, silently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/child.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::telemetry::gpu_watch {

inline constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";
inline constexpr auto kFreshFor = std::chrono::seconds(15);
inline constexpr auto kRestartSpacing = std::chrono::seconds(60);
inline constexpr auto kFirstValueWait = std::chrono::seconds(2);
inline constexpr auto kFirstValuePoll = std::chrono::milliseconds(50);

// ---- NVML ----------------------------------------------------------------------------------------

// The loaded library with its device handles; shut down and closed when dropped.
class NvmlLibrary {
 public:
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  // The busiest device's GPU utilisation (capped at 100) among the calls that succeed; -1 when none.
  float utilisation() const;

 private:
  friend std::unique_ptr<NvmlLibrary> load_nvml(const char* file);
  NvmlLibrary() = default;
  void* lib_ = nullptr;
  void* get_utilisation_ = nullptr;
  void* shutdown_ = nullptr;
  std::vector<void*> handles_;
};

// Opens the library with lazy binding, looks up its five entry points, initialises it and keeps
// the handles of the devices it lists; none when any step fails or no device answers.
std::unique_ptr<NvmlLibrary> load_nvml(const char* file = kNvmlLibrary);

// ---- DRM busy files ---------------------------------------------------------------------------

// "card" followed by one or more ASCII digits and nothing else.
bool is_drm_card_name(std::string_view name) noexcept;
// <card>/device/gpu_busy_percent as a number between 0 and 100; none otherwise.
std::optional<float> read_gpu_busy_percent(const std::filesystem::path& card);
// The largest figure of the card entries of `folder` (normally /sys/class/drm); none when no
// card gave one.
std::optional<float> read_drm_gpu_busy(const std::filesystem::path& folder);

// ---- the nvidia-smi watch ---------------------------------------------------------------------

// One cycle per GPU listing: lines "index, utilisation"; an index not above the previous one
// starts a new cycle whose figure is -1 until a reading of 0..100 raises it.
class CycleReader {
 public:
  // The cycle's figure after this line; none when the line is skipped (no comma, bad index).
  std::optional<float> feed(std::string_view line);

 private:
  std::optional<std::uint32_t> last_index_;
  float figure_ = -1;
};

// Shared by the sampler and the watch threads, behind its mutex.
struct WatchState {
  WatchState(runtime::Clock& c, std::string p) : clock(&c), program(std::move(p)) {}

  runtime::Clock* clock;
  std::string program;  // "nvidia-smi", or a test's stand-in
  std::mutex mu;
  std::optional<runtime::Instant> updated_at;
  float value = -1;
  std::uint64_t generation = 0;  // watch threads started so far
  std::uint64_t finished = 0;    // the highest generation that ended or failed to start
  std::optional<runtime::Child> child;
};

// Takes the child out under the lock, then kills and reaps it outside the lock, so a child that
// closed its output but keeps running holds neither the lock nor the caller for long.
void stop_gpu_watch_child(WatchState& state);

// The body of a "gpu-watch" thread: runs `nvidia-smi` in loop mode (the child gets SIGKILL when
// this thread ends) and stores each line's cycle figure with the time.
void run_nvidia_smi_query(const std::shared_ptr<WatchState>& state, std::uint64_t generation);

// The sampler's handle on the watch.
class GpuWatch {
 public:
  explicit GpuWatch(runtime::Clock& clock, std::string program = "nvidia-smi");
  ~GpuWatch();
  GpuWatch(const GpuWatch&) = delete;
  GpuWatch& operator=(const GpuWatch&) = delete;

  // The watch's value stored less than 15 s ago, else -1. A stale value starts a new watch (the
  // running child is stopped first), at most once per 60 s, then waits up to 2 s for its first
  // value.
  float read();

 private:
  std::shared_ptr<WatchState> state_;
  std::optional<runtime::Instant> last_start_;
};

// ---- the sources together ---------------------------------------------------------------------

struct GpuProbe {
  std::filesystem::path drm_folder = "/sys/class/drm";
  std::string nvml_file = kNvmlLibrary;
  std::string smi_program = "nvidia-smi";
  bool load_library = true;  // false: NVML is not tried
};

// The sources probed once: NVML, `nvidia-smi` on the PATH, DRM cards with a valid figure.
class GpuSources {
 public:
  // The nvidia-smi watch, when it is the main source, runs on `clock`.
  explicit GpuSources(runtime::Clock& clock, const GpuProbe& probe = {});

  // The larger of the main figure (NVML, else the watch when `nvidia-smi` was found, else -1) and
  // the DRM figure (when the probe found a card).
  float figure();

 private:
  std::filesystem::path drm_folder_;
  std::unique_ptr<NvmlLibrary> nvml_;
  bool smi_found_ = false;
  bool drm_found_ = false;
  std::unique_ptr<GpuWatch> watch_;
};

}  // namespace vurn_core::telemetry::gpu_watch
