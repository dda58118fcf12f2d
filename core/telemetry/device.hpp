#pragma once

// Readings of the device for the telemetry round: where its power comes from and how much storage
// is free for the agent's data. Files under /proc and /sys are read below a root that tests point
// at a fixture folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/telemetry/gpu_watch.hpp"

namespace vurn_core::telemetry::device {

// "mains" or "battery", from <root>/sys/class/power_supply: no battery, or the first battery (by
// name) charging, full or not charging, is mains; discharging or empty is battery; an unknown
// state or a folder that can't be listed gives nothing.
std::optional<std::string_view> power_source(const std::filesystem::path& root = "/");

// One mounted disk of /proc/self/mountinfo.
struct Mount {
  std::string mount_point;
  std::string fs_type;

  friend bool operator==(const Mount&, const Mount&) = default;
};

// The disks of a mountinfo text, in its order: kernel pseudo file systems (proc, sysfs, cgroup...)
// are left out, as are lines that don't parse. Octal escapes in mount points are decoded.
std::vector<Mount> parse_mountinfo(std::string_view text);

// The disk holding `target`: the longest mount point that is a leading part of it (component by
// component; the later one among equals), else the same for `fallback`, else the first disk.
std::optional<std::size_t> choose_mount(const std::vector<Mount>& mounts, const std::filesystem::path& target,
                                        const std::optional<std::filesystem::path>& fallback);

// Available bytes of the file system mounted at a path, or nothing when it can't be read.
using StatFn = std::function<std::optional<std::uint64_t>(const std::filesystem::path& mount_point)>;
std::optional<std::uint64_t> statvfs_available(const std::filesystem::path& mount_point);

// Free storage for the data root, read at most once a minute. The mount is chosen from the
// mountinfo file first and only that one mount is asked for its free space, so a hung network
// mount elsewhere can't block the reading.
class StorageReader {
 public:
  StorageReader(const runtime::Clock& clock, std::filesystem::path mountinfo, std::filesystem::path data_root,
                StatFn stat = statvfs_available);

  std::optional<std::uint64_t> available_bytes();

 private:
  const runtime::Clock& clock_;
  std::filesystem::path mountinfo_;
  std::filesystem::path data_root_;
  StatFn stat_;
  std::mutex mu_;
  std::optional<runtime::Instant> read_at_;
  std::optional<std::uint64_t> result_;
};

// The device half of a metrics sample; figures that can't be measured are -1.
struct DeviceFigures {
  double timestamp = 0;  // Unix seconds with fraction
  float cpu_usage = 0;   // percent since the previous sample
  float ram_usage = 0;   // percent of memory in use
  double ram_headroom_gb = 0;
  double storage_available_gb = -1;
  float temperature_celsius = -1;
  float gpu_usage = -1;
  float battery_percent = -1;
  std::optional<std::string> power;  // "mains" or "battery"
};

// Where a sampler reads from. Tests point `root` at a fixture folder holding proc/stat,
// proc/meminfo, sys/class/hwmon and sys/class/power_supply.
struct SamplerSources {
  std::filesystem::path root = "/";
  std::function<std::optional<std::uint64_t>()> storage;  // none gives -1
  std::function<float()> gpu;  // the GPU figure; none gives -1
};

// Kept from one sample to the next: the processor baseline, the processor and memory files held
// open, the temperature sensors and the batteries (both lists are rebuilt once 600 s have passed,
// so sensors and batteries that come and go are picked up). The caller keeps samples from
// overlapping. The lists' age is read on `clock`.
class DeviceSampler {
 public:
  explicit DeviceSampler(runtime::Clock& clock, SamplerSources sources = {});
  ~DeviceSampler();
  DeviceSampler(const DeviceSampler&) = delete;
  DeviceSampler& operator=(const DeviceSampler&) = delete;
  DeviceFigures collect();

 private:
  struct Sensor {
    std::string label;  // the monitor's name, then the sensor's own label when it has one
    std::filesystem::path input;
  };
  void build_sensors();

  runtime::Clock& clock_;
  SamplerSources src_;
  std::uint64_t cpu_busy_ = 0;
  std::uint64_t cpu_total_ = 0;
  std::vector<Sensor> sensors_;
  runtime::Instant sensors_built_{};
  std::optional<std::vector<std::filesystem::path>> batteries_;  // none: the folder can't be listed
  int stat_fd_ = -1;
  int meminfo_fd_ = -1;
};

// The agent's one sampler: this computer's /proc and /sys, the data root's free storage as
// `storage` reads it, and the GPU sources `probe` names, probed now (the management library,
// nvidia-smi on the PATH, the DRM busy files), all read on `clock`.
std::unique_ptr<DeviceSampler> new_device_sampler(runtime::Clock& clock, gpu_watch::GpuProbe probe,
                                                  std::function<std::optional<std::uint64_t>()> storage);

// Multiplies by 100, rounds half away from zero, divides by 100.
double round2(double v) noexcept;

}  // namespace vurn_core::telemetry::device
