#include "core/engines/gpu.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::engines::gpu {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::engines::gpu";
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kFigureLimit = (1ull << 44) - 1;

// Lock order: listing, then cache, then probe time.
std::mutex g_listing;
std::mutex g_cache_mutex;
std::optional<std::vector<GpuView>> g_cache;  // guarded by g_cache_mutex
std::mutex g_probe_mutex;
std::optional<runtime::Instant> g_probe_time;  // guarded by g_probe_mutex
std::atomic<runtime::Clock*> g_clock{nullptr};
std::atomic<std::int64_t> g_limit_ns{std::chrono::nanoseconds(kListingTimeLimit).count()};
std::mutex g_driver_mutex;
std::optional<std::optional<std::string>> g_driver;  // guarded by g_driver_mutex; outer none: unread

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<GpuView> parse_device_line(std::string_view line) {
  line = trim(line);
  auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  GpuView view;
  view.device = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 2);
  auto open = rest.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  view.name = std::string(rest.substr(0, open));
  std::string_view figures = rest.substr(open + 2);
  constexpr std::string_view kEnd = " MiB free)";
  if (!figures.ends_with(kEnd)) return std::nullopt;
  figures.remove_suffix(kEnd.size());
  auto split = figures.find(" MiB, ");
  if (split == std::string_view::npos) return std::nullopt;
  auto total = facts::parse_unsigned(trim(figures.substr(0, split)), kFigureLimit);
  auto free = facts::parse_unsigned(trim(figures.substr(split + 6)), kFigureLimit);
  if (!total || !free || *total == 0) return std::nullopt;
  view.total_bytes = *total * kMiB;
  view.free_bytes = *free * kMiB;
  return view;
}

std::optional<process::ProcessOutput> run_listing(const fs::path& build_dir) {
  return process::run_with_timeout(list_devices_command(build_dir), std::chrono::nanoseconds(g_limit_ns.load()));
}

void set_probe_time_now() {
  const runtime::Instant now = gpu_clock().now();
  std::lock_guard lock(g_probe_mutex);
  g_probe_time = now;
}

// The last line of `text` that is not blank, trimmed.
std::string last_line(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::string(last);
}

std::uint64_t usable(const std::vector<GpuView>& gpus) {
  std::uint64_t sum = 0;
  for (const auto& g : gpus) {
    const std::uint64_t u = g.free_bytes > kHeadroomBytes ? g.free_bytes - kHeadroomBytes : 0;
    sum = sum > UINT64_MAX - u ? UINT64_MAX : sum + u;
  }
  return sum;
}

// NVIDIA's management library, loaded at run time; every entry point returns 0 on success.
std::optional<std::string> read_nvml_description() {
  void* lib = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  using InitFn = int (*)();
  using DriverFn = int (*)(char*, unsigned);
  using CudaFn = int (*)(int*);
  auto init = reinterpret_cast<InitFn>(::dlsym(lib, "nvmlInit_v2"));
  auto shutdown = reinterpret_cast<InitFn>(::dlsym(lib, "nvmlShutdown"));
  auto driver = reinterpret_cast<DriverFn>(::dlsym(lib, "nvmlSystemGetDriverVersion"));
  auto cuda = reinterpret_cast<CudaFn>(::dlsym(lib, "nvmlSystemGetCudaDriverVersion_v2"));
  if (!cuda) cuda = reinterpret_cast<CudaFn>(::dlsym(lib, "nvmlSystemGetCudaDriverVersion"));
  std::optional<std::string> out;
  if (init && driver && cuda && init() == 0) {
    char version[96] = {};
    int cuda_version = 0;
    if (driver(version, sizeof version - 1) == 0 && cuda(&cuda_version) == 0 && version[0] != '\0') {
      out = std::string(version) + " (CUDA " + std::to_string(cuda_version / 1000) + "." +
            std::to_string(cuda_version % 1000 / 10) + ")";
    }
    if (shutdown) shutdown();
  }
  ::dlclose(lib);
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The byte length of the first `chars` characters of UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::optional<GpuFailure> gpu_failure_in_line(std::string_view line) {
  const std::string lower = lower_ascii(line);
  GpuFailureKind kind;
  static constexpr std::string_view kCudaSigns[] = {
      "the provided ptx was compiled with an unsupported toolchain",
      "no kernel image is available for execution on the device",
      "cuda driver version is insufficient for cuda runtime version",
      "a ptx jit compilation failed",
      "device kernel image is invalid",
  };
  static constexpr std::string_view kVulkanSigns[] = {"errordevicelost", "errorincompatibledriver",
                                                      "errorinitializationfailed"};
  auto any = [&](const auto& signs) {
    for (std::string_view s : signs)
      if (contains(lower, s)) return true;
    return false;
  };
  if (contains(lower, "cuda error") && any(kCudaSigns)) {
    kind = GpuFailureKind::Cuda;
  } else if ((contains(lower, "vk::") || contains(lower, "vulkan")) && any(kVulkanSigns)) {
    kind = GpuFailureKind::Vulkan;
  } else {
    return std::nullopt;
  }
  std::string_view shown = trim(line);
  if (auto at = line.find("CUDA error"); at != std::string_view::npos) shown = line.substr(at);
  std::string t = platform::hide_home_in_text(shown);
  t.resize(prefix_bytes(t, 300));
  return GpuFailure{kind, std::move(t)};
}

}  // namespace

std::optional<GpuFailure> classify_gpu_failure(std::string_view text) {
  while (true) {
    auto nl = text.find('\n');
    if (auto found = gpu_failure_in_line(text.substr(0, nl))) return found;
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

std::vector<GpuView> parse_device_lines(std::string_view output) {
  std::vector<GpuView> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    if (auto view = parse_device_line(output.substr(0, nl))) out.push_back(std::move(*view));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return out;
}

process::Command list_devices_command(const fs::path& build_dir) {
  process::Command c((build_dir / "llama-server").string(), {"--list-devices"});
  c.env.emplace_back("LD_LIBRARY_PATH", build_dir.string());
  return c;
}

void read_gpu_memory(const fs::path& build_dir, runtime::Duration min_age) {
  std::lock_guard listing(g_listing);
  {
    const runtime::Instant now = gpu_clock().now();
    std::lock_guard lock(g_probe_mutex);
    // A clock that went backwards counts as no time passed.
    if (g_probe_time && (now > *g_probe_time ? now - *g_probe_time : runtime::Duration::zero()) < min_age) return;
  }
  auto out = run_listing(build_dir);
  if (!out || !out->exited || out->code != 0) {
    LOG_INFO(kTarget, "GPU memory not read; sizing models by system memory");
    set_probe_time_now();
    return;
  }
  auto gpus = parse_device_lines(out->stdout);
  if (gpus.empty()) {
    LOG_INFO(kTarget, "no GPU found; sizing models by system memory");
  }
  for (const auto& g : gpus) {
    LOG_INFO(kTarget, "GPU memory", {"device", g.device}, {"name", g.name}, {"total_mib", g.total_bytes / kMiB},
             {"free_mib", g.free_bytes / kMiB});
  }
  store_probed_gpus(std::move(gpus));
}

DeviceListing list_engine_devices(const fs::path& build_dir, std::string_view kind) {
  std::lock_guard listing(g_listing);
  auto out = run_listing(build_dir);
  if (!out) return {};
  if (out->exited && out->code == 0) {
    auto gpus = parse_device_lines(out->stdout);
    for (const auto& g : gpus) {
      if (g.device.starts_with(kind)) {
        store_probed_gpus(std::move(gpus));
        return {DeviceListing::Outcome::Found, {}, false};
      }
    }
    return {DeviceListing::Outcome::Failed, "llama-server found no " + std::string(kind) + " device", true};
  }
  const std::string line = platform::hide_home_in_text(last_line(out->stderr));
  const std::string status = out->exited ? "exit code " + std::to_string(out->code) : std::string("a signal");
  return {DeviceListing::Outcome::Failed, "llama-server couldn't list its devices (" + status + "): " + line,
          classify_gpu_failure(out->stderr).has_value()};
}

void store_probed_gpus(std::vector<GpuView> gpus) {
  {
    std::lock_guard lock(g_cache_mutex);
    g_cache = std::move(gpus);
  }
  set_probe_time_now();
}

void clear_gpu_cache() {
  std::lock_guard listing(g_listing);
  {
    std::lock_guard lock(g_cache_mutex);
    g_cache.reset();
  }
  std::lock_guard lock(g_probe_mutex);
  g_probe_time.reset();
}

std::optional<std::pair<std::uint64_t, std::vector<std::string>>> cached_gpu_memory() {
  auto gpus = gpu_devices_snapshot();
  if (!gpus || gpus->empty()) return std::nullopt;
  const std::uint64_t sum = usable(*gpus);
  if (sum == 0) return std::nullopt;
  std::vector<std::string> names;
  for (auto& g : *gpus) names.push_back(std::move(g.name));
  return std::make_pair(sum, std::move(names));
}

std::uint64_t memory_budget_bytes() {
  if (auto gpu = cached_gpu_memory()) return gpu->first;
  return facts::total_memory_bytes() / 3 * 2;
}

int memory_fit_class(const std::vector<facts::ModelFit>& models) {
  const std::uint64_t total = facts::total_memory_bytes();
  if (models.empty()) return facts::memory_fit_class_for(total, 0, models);
  return facts::memory_fit_class_for(total, memory_budget_bytes(), models);
}

GpuFit gpu_memory_for_fit() {
  auto gpus = gpu_devices_snapshot();
  if (!gpus || gpus->empty()) return {};
  return {true, usable(*gpus)};
}

std::optional<std::vector<GpuView>> gpu_devices_snapshot() {
  std::lock_guard lock(g_cache_mutex);
  return g_cache;
}

void start_gpu_probe_thread(const fs::path& build_dir) {
  struct stat st {};
  const fs::path program = build_dir / "llama-server";
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  try {
    std::thread([build_dir] { read_gpu_memory(build_dir, kProbeMinAge); }).detach();
  } catch (const std::system_error&) {
    // No thread: the cache is filled by the next caller of read_gpu_memory.
  }
}

std::optional<std::string> gpu_driver_description() {
  std::lock_guard lock(g_driver_mutex);
  if (!g_driver) {
    auto text = read_nvml_description();
    g_driver = text && !text->empty() ? text : std::nullopt;
  }
  return *g_driver;
}

void set_gpu_clock(runtime::Clock* clock) { g_clock.store(clock); }

runtime::Clock& gpu_clock() {
  runtime::Clock* c = g_clock.load();
  return c ? *c : runtime::Clock::system();
}

void set_listing_time_limit(std::chrono::nanoseconds limit) { g_limit_ns.store(limit.count()); }

void set_gpu_driver_description(std::optional<std::optional<std::string>> description) {
  std::lock_guard lock(g_driver_mutex);
  g_driver = std::move(description);
}

void reset_gpu_state() {
  clear_gpu_cache();
  set_gpu_clock(nullptr);
  set_listing_time_limit(kListingTimeLimit);
  set_gpu_driver_description(std::nullopt);
}

}  // namespace vurn_core::engines::gpu
