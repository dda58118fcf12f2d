#include "core/telemetry/gpu_watch.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/foundation/host.hpp"

namespace vurn_core::telemetry::gpu_watch {

namespace {

// The few entry points of the management library the watch calls, declared here as the library
// exports them (C calling convention; 0 is success).
using NvmlReturn = int;
using NvmlDevice = void*;
struct NvmlUtilisation {
  unsigned int gpu;
  unsigned int memory;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using CountFn = NvmlReturn (*)(unsigned int*);
using HandleFn = NvmlReturn (*)(unsigned int, NvmlDevice*);
using UtilisationFn = NvmlReturn (*)(NvmlDevice, NvmlUtilisation*);

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<double> read_float(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool fresh(const WatchState& s, runtime::Instant now) {
  return s.updated_at && (now < *s.updated_at || now - *s.updated_at < kFreshFor);
}

}  // namespace

// ---- NVML

NvmlLibrary::~NvmlLibrary() {
  if (shutdown_) reinterpret_cast<ShutdownFn>(shutdown_)();
  if (lib_) ::dlclose(lib_);
}

float NvmlLibrary::utilisation() const {
  auto get = reinterpret_cast<UtilisationFn>(get_utilisation_);
  float best = -1;
  for (void* h : handles_) {
    NvmlUtilisation u{0, 0};
    if (get(h, &u) != 0) continue;
    best = std::max(best, static_cast<float>(std::min(u.gpu, 100U)));
  }
  return best;
}

std::unique_ptr<NvmlLibrary> load_nvml(const char* file) {
  void* lib = ::dlopen(file, RTLD_LAZY);
  if (!lib) return nullptr;
  void* init = ::dlsym(lib, "nvmlInit_v2");
  void* shutdown = ::dlsym(lib, "nvmlShutdown");
  void* count = ::dlsym(lib, "nvmlDeviceGetCount_v2");
  void* handle = ::dlsym(lib, "nvmlDeviceGetHandleByIndex_v2");
  void* util = ::dlsym(lib, "nvmlDeviceGetUtilizationRates");
  if (!init || !shutdown || !count || !handle || !util || reinterpret_cast<InitFn>(init)() != 0) {
    ::dlclose(lib);
    return nullptr;
  }
  std::unique_ptr<NvmlLibrary> nvml(new NvmlLibrary());
  nvml->lib_ = lib;
  nvml->shutdown_ = shutdown;
  nvml->get_utilisation_ = util;
  unsigned int n = 0;
  if (reinterpret_cast<CountFn>(count)(&n) != 0) return nullptr;  // shuts down and closes
  for (unsigned int i = 0; i < n; ++i) {
    NvmlDevice d = nullptr;
    if (reinterpret_cast<HandleFn>(handle)(i, &d) == 0) nvml->handles_.push_back(d);
  }
  if (nvml->handles_.empty()) return nullptr;
  return nvml;
}

// ---- DRM

bool is_drm_card_name(std::string_view name) noexcept {
  if (name.size() <= 4 || name.substr(0, 4) != "card") return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<float> read_gpu_busy_percent(const std::filesystem::path& card) {
  std::ifstream in(card / "device/gpu_busy_percent");
  if (!in) return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto v = read_float(trim(text));
  if (!v || !(*v >= 0 && *v <= 100)) return std::nullopt;
  return static_cast<float>(*v);
}

std::optional<float> read_drm_gpu_busy(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<float> best;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_drm_card_name(it->path().filename().string())) continue;
    if (const auto v = read_gpu_busy_percent(it->path()); v && (!best || *v > *best)) best = v;
  }
  return best;
}

// ---- the nvidia-smi watch

std::optional<float> CycleReader::feed(std::string_view line) {
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view idx = trim(line.substr(0, comma));
  if (!idx.empty() && idx.front() == '+') idx.remove_prefix(1);
  std::uint32_t index = 0;
  const auto r = std::from_chars(idx.data(), idx.data() + idx.size(), index);
  if (idx.empty() || r.ec != std::errc() || r.ptr != idx.data() + idx.size()) return std::nullopt;
  if (!last_index_ || index <= *last_index_) figure_ = -1;
  last_index_ = index;
  if (const auto v = read_float(trim(line.substr(comma + 1))); v && std::isfinite(*v) && *v >= 0 && *v <= 100) {
    figure_ = std::max(figure_, static_cast<float>(*v));
  }
  return figure_;
}

void stop_gpu_watch_child(WatchState& state) {
  std::optional<runtime::Child> child;
  {
    std::lock_guard lock(state.mu);
    child.swap(state.child);
  }
  if (!child) return;
  child->signal(SIGKILL);
  (void)child->wait_blocking();
}

void run_nvidia_smi_query(const std::shared_ptr<WatchState>& state, std::uint64_t generation) {
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) == 0) {
    runtime::ChildCommand cmd;
    cmd.program = state->program;
    cmd.args = {"--query-gpu=index,utilization.gpu", "--format=csv,noheader,nounits", "--loop=5"};
    cmd.stdin_target = runtime::Stdio::null();
    cmd.stderr_target = runtime::Stdio::null();
    cmd.stdout_target = runtime::Stdio::from_fd(out[1]);  // closed here once the child has it
    cmd.parent_death_signal = SIGKILL;
    auto started = runtime::spawn_child(cmd);
    cmd.stdout_target = runtime::Stdio::null();
    if (!started) {
      ::close(out[0]);
    } else {
      const pid_t pid = started->pid();
      {
        std::lock_guard lock(state->mu);
        state->child = std::move(*started);
      }
      CycleReader cycles;
      std::string pending;
      char buf[8192];
      while (true) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
          std::string_view line(pending.data() + start, nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          start = nl + 1;
          if (const auto figure = cycles.feed(line)) {
            std::lock_guard lock(state->mu);
            state->value = *figure;
            state->updated_at = state->clock->now();
          }
        }
        pending.erase(0, start);
      }
      ::close(out[0]);
      std::optional<runtime::Child> mine;
      {
        std::lock_guard lock(state->mu);
        if (state->child && state->child->pid() == pid) mine.swap(state->child);
      }
      if (mine) {
        mine->signal(SIGKILL);  // its output is gone: nothing more can be read from it
        (void)mine->wait_blocking();
      }
    }
  }
  std::lock_guard lock(state->mu);
  state->finished = std::max(state->finished, generation);
}

GpuWatch::GpuWatch(runtime::Clock& clock, std::string program)
    : state_(std::make_shared<WatchState>(clock, std::move(program))) {}

GpuWatch::~GpuWatch() { stop_gpu_watch_child(*state_); }

float GpuWatch::read() {
  runtime::Clock& clock = *state_->clock;
  bool is_fresh = false;
  bool running = false;
  {
    std::lock_guard lock(state_->mu);
    is_fresh = fresh(*state_, clock.now());
    if (state_->child) {
      auto st = state_->child->try_wait();
      running = st && !*st;
    }
  }
  const auto now = clock.now();
  if (!is_fresh && !(last_start_ && (now < *last_start_ || now - *last_start_ < kRestartSpacing))) {
    if (running) stop_gpu_watch_child(*state_);
    last_start_ = now;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mu);
      generation = ++state_->generation;
    }
    try {
      std::thread([state = state_, generation] {
        ::pthread_setname_np(::pthread_self(), "gpu-watch");
        run_nvidia_smi_query(state, generation);
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(state_->mu);
      state_->finished = std::max(state_->finished, generation);
    }
    const auto until = now + kFirstValueWait;
    while (true) {
      {
        std::lock_guard lock(state_->mu);
        if (fresh(*state_, clock.now()) || state_->finished >= generation) break;
      }
      if (clock.now() >= until) break;
      clock.block_until(std::min(until, clock.now() + kFirstValuePoll));
    }
  }
  std::lock_guard lock(state_->mu);
  return fresh(*state_, clock.now()) ? state_->value : -1.0F;
}

// ---- the sources together

GpuSources::GpuSources(runtime::Clock& clock, const GpuProbe& probe) : drm_folder_(probe.drm_folder) {
  smi_found_ = find_on_path(probe.smi_program);
  drm_found_ = read_drm_gpu_busy(drm_folder_).has_value();
  if (probe.load_library) nvml_ = load_nvml(probe.nvml_file.c_str());
  if (!nvml_ && smi_found_) watch_ = std::make_unique<GpuWatch>(clock, probe.smi_program);
}

float GpuSources::figure() {
  float main = -1;
  if (nvml_) {
    main = nvml_->utilisation();
  } else if (watch_) {
    main = watch_->read();
  }
  float drm = -1;
  if (drm_found_) drm = read_drm_gpu_busy(drm_folder_).value_or(-1.0F);
  return std::max(main, drm);
}

}  // namespace vurn_core::telemetry::gpu_watch
