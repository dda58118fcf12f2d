/*
 * Learns the GPUs' memory by running llama-server with --list-devices, reads the driver version
 * from a library loaded at run time, and turns the figures into a memory budget for models. Parsed
 * listings go into a cache, and the budget and fit methods work on copies of it without starting a
 * process. listing_ is taken first and held through a whole run, while the cache and probe time
 * mutexes are taken briefly, one after the other. Without usable GPU memory in the cache, the
 * budget comes from system memory.
 */
#include "core/engines/gpu.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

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
// A figure of at most 2^44 - 1 MiB times 2^20 still fits in 64 bits, so the conversion to bytes
// can't wrap.
constexpr std::uint64_t kFigureLimit = (1ull << 44) - 1;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Takes "CUDA0: Card (x) (8192 MiB, 7000 MiB free)" apart into device "CUDA0", name "Card (x)",
// 8192 MiB total and 7000 MiB free. Lines of another form, or with a total of 0, give none, so log
// lines mixed into the output drop out.
std::optional<GpuView> parse_device_line(std::string_view line) {
  line = trim(line);
  auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  GpuView view;
  view.device = std::string(line.substr(0, colon));
  std::string_view rest = line.substr(colon + 2);
  // Searched from the end, because the name may itself hold a parenthesis.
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

// The headroom is taken off each GPU separately, so a card with less free memory than that adds 0
// and doesn't reduce what the others offer. The sum stops at UINT64_MAX and doesn't wrap.
std::uint64_t usable(const std::vector<GpuView>& gpus) {
  std::uint64_t sum = 0;
  for (const auto& g : gpus) {
    const std::uint64_t u = g.free_bytes > kHeadroomBytes ? g.free_bytes - kHeadroomBytes : 0;
    sum = sum > UINT64_MAX - u ? UINT64_MAX : sum + u;
  }
  return sum;
}

}  // namespace

// NVIDIA's management library, loaded at run time; every entry point returns 0 on success.
std::optional<std::string> read_nvml_driver_description() {
  void* lib = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  using InitFn = int (*)();
  using DriverFn = int (*)(char*, unsigned);
  using CudaFn = int (*)(int*);
  auto init = reinterpret_cast<InitFn>(::dlsym(lib, "nvmlInit_v2"));
  auto shutdown = reinterpret_cast<InitFn>(::dlsym(lib, "nvmlShutdown"));
  auto driver = reinterpret_cast<DriverFn>(::dlsym(lib, "nvmlSystemGetDriverVersion"));
  auto cuda = reinterpret_cast<CudaFn>(::dlsym(lib, "nvmlSystemGetCudaDriverVersion_v2"));
  // The unversioned symbol is the fallback for libraries that lack the _v2 one.
  if (!cuda) cuda = reinterpret_cast<CudaFn>(::dlsym(lib, "nvmlSystemGetCudaDriverVersion"));
  std::optional<std::string> out;
  if (init && driver && cuda && init() == 0) {
    char version[96] = {};
    int cuda_version = 0;
    // The buffer starts zeroed and its last byte is withheld from the call, so the text always
    // ends in a zero.
    if (driver(version, sizeof version - 1) == 0 && cuda(&cuda_version) == 0 && version[0] != '\0') {
      // The number packs major * 1000 + minor * 10: 12040 gives 12040 / 1000 = 12 and 40 / 10 = 4,
      // shown as "12.4".
      out = std::string(version) + " (CUDA " + std::to_string(cuda_version / 1000) + "." +
            std::to_string(cuda_version % 1000 / 10) + ")";
    }
    // Reached only after init succeeded, so the two calls stay paired.
    if (shutdown) shutdown();
  }
  ::dlclose(lib);
  return out;
}

namespace {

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
    // Steps over one lead byte and then its continuation bytes (10xxxxxx), so a two-byte character
    // counts once and a cut never falls inside it.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Matching runs on a lower-case copy, while the text to show comes from the original line. A sign
// alone is not enough: the line must also name the CUDA error or Vulkan.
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
  // The home path is hidden before the cut to 300 characters, since a path cut in half might no
  // longer be recognised.
  std::string t = hide_home_in_text(shown);
  t.resize(prefix_bytes(t, 300));
  return GpuFailure{kind, std::move(t)};
}

}  // namespace

// The first matching line decides. Without a newline, substr(0, npos) takes the whole rest, so an
// unfinished last line is tested too.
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

runtime::process::Command list_devices_command(const fs::path& build_dir) {
  runtime::process::Command c((build_dir / "llama-server").string(), {"--list-devices"});
  // Lets the loader find shared libraries that lie beside the program.
  c.env.emplace_back("LD_LIBRARY_PATH", build_dir.string());
  return c;
}

// Only a pointer to the clock is kept, so the clock must outlive the probe.
GpuProbe::GpuProbe(runtime::Clock& clock, GpuProbeOptions options) : clock_(&clock), options_(std::move(options)) {
  if (!options_.read_driver) options_.read_driver = read_nvml_driver_description;
}

std::optional<runtime::process::ProcessOutput> GpuProbe::run_listing(const fs::path& build_dir) const {
  return runtime::process::run_with_timeout(list_devices_command(build_dir), options_.listing_limit, *clock_);
}

void GpuProbe::set_probe_time_now() {
  const runtime::Instant now = clock_->now();
  std::lock_guard lock(probe_mutex_);
  probe_time_ = now;
}

// Because listing_ is held throughout, a second caller waits for the running listing, then finds a
// fresh probe time and returns. With a min_age of 30 s, a probe 10 s old is kept; a min_age of
// zero always runs the program.
void GpuProbe::read_gpu_memory(const fs::path& build_dir, runtime::Duration min_age) {
  std::lock_guard listing(listing_);
  {
    // The block releases probe_mutex_ before the slow run and before set_probe_time_now locks it
    // again.
    const runtime::Instant now = clock_->now();
    std::lock_guard lock(probe_mutex_);
    // A clock that went backwards counts as no time passed.
    if (probe_time_ && (now > *probe_time_ ? now - *probe_time_ : runtime::Duration::zero()) < min_age) return;
  }
  auto out = run_listing(build_dir);
  if (!out || !out->exited || out->code != 0) {
    LOG_INFO(kTarget, "GPU memory not read; sizing models by system memory");
    // A failed run is stamped as well, so callers within min_age don't start the program again.
    // The cache keeps what it had.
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
  // An empty list is stored too, which records that a listing ran and found no GPU.
  store_probed_gpus(std::move(gpus));
}

// Runs the program whatever the age of the last probe, and refreshes the cache only when a device
// name begins with kind, as "CUDA0" does for "CUDA".
DeviceListing GpuProbe::list_engine_devices(const fs::path& build_dir, std::string_view kind) {
  std::lock_guard listing(listing_);
  auto out = run_listing(build_dir);
  if (!out) return {};
  if (out->exited && out->code == 0) {
    auto gpus = parse_device_lines(out->stdout);
    for (const auto& g : gpus) {
      if (g.device.starts_with(kind)) {
        // The move empties gpus while the loop still refers to it, so the return must follow at
        // once.
        store_probed_gpus(std::move(gpus));
        return {DeviceListing::Outcome::Found, {}, false};
      }
    }
    return {DeviceListing::Outcome::Failed, "llama-server found no " + std::string(kind) + " device", true};
  }
  const std::string line = hide_home_in_text(last_line(out->stderr));
  const std::string status = out->exited ? "exit code " + std::to_string(out->code) : std::string("a signal");
  return {DeviceListing::Outcome::Failed, "llama-server couldn't list its devices (" + status + "): " + line,
          classify_gpu_failure(out->stderr).has_value()};
}

// Both callers hold listing_, so the list and its probe time come from the same run.
void GpuProbe::store_probed_gpus(std::vector<GpuView> gpus) {
  {
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(gpus);
  }
  set_probe_time_now();
}

void GpuProbe::clear_gpu_cache() {
  // Waits for a running listing, which could otherwise store its result just after the clearing.
  std::lock_guard listing(listing_);
  {
    std::lock_guard lock(cache_mutex_);
    cache_.reset();
  }
  std::lock_guard lock(probe_mutex_);
  // Without a probe time, the next read_gpu_memory runs whatever its min_age.
  probe_time_.reset();
}

std::optional<std::pair<std::uint64_t, std::vector<std::string>>> GpuProbe::cached_gpu_memory() const {
  auto gpus = gpu_devices_snapshot();
  if (!gpus || gpus->empty()) return std::nullopt;
  const std::uint64_t sum = usable(*gpus);
  // No usable bytes counts as no GPU here, which sends memory_budget_bytes to system memory;
  // gpu_memory_for_fit reports the same case as a GPU with 0 bytes.
  if (sum == 0) return std::nullopt;
  std::vector<std::string> names;
  for (auto& g : *gpus) names.push_back(std::move(g.name));
  return std::make_pair(sum, std::move(names));
}

std::uint64_t GpuProbe::memory_budget_bytes() const {
  if (auto gpu = cached_gpu_memory()) return gpu->first;
  // Two thirds of system memory, dividing first so that the product can't overflow; 10 bytes would
  // give 3 * 2 = 6.
  return facts::total_memory_bytes() / 3 * 2;
}

int GpuProbe::memory_fit_class(const std::vector<facts::ModelFit>& models) const {
  const std::uint64_t total = facts::total_memory_bytes();
  if (models.empty()) return facts::memory_fit_class_for(total, 0, models);
  return facts::memory_fit_class_for(total, memory_budget_bytes(), models);
}

GpuFit GpuProbe::gpu_memory_for_fit() const {
  auto gpus = gpu_devices_snapshot();
  if (!gpus || gpus->empty()) return {};
  return {true, usable(*gpus)};
}

// Returns a copy made under the lock, so callers can loop over it or move names out of it
// unlocked.
std::optional<std::vector<GpuView>> GpuProbe::gpu_devices_snapshot() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

std::optional<std::string> GpuProbe::gpu_driver_description() {
  std::lock_guard lock(driver_mutex_);
  // Asked once per probe: a none or empty answer is remembered as none. The lock is held during
  // the read, so concurrent callers wait for the one answer.
  if (!driver_) {
    auto text = options_.read_driver();
    driver_ = text && !text->empty() ? text : std::nullopt;
  }
  return *driver_;
}

void start_gpu_probe_thread(std::shared_ptr<GpuProbe> probe, const fs::path& build_dir) {
  struct stat st {};
  const fs::path program = build_dir / "llama-server";
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  try {
    // The detached thread owns a share of the probe and its own copy of the path, so both outlast
    // the caller.
    std::thread([probe = std::move(probe), build_dir] { probe->read_gpu_memory(build_dir, kProbeMinAge); }).detach();
  } catch (const std::system_error&) {
    // No thread: the cache is filled by the next caller of read_gpu_memory.
  }
}

}  // namespace vurn_core::engines::gpu
