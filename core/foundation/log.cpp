// The logging facade (log.hpp): the process's log configuration and its set-up, the write path
// that takes each record through the filter to the sink, the observer and the live captures, and
// Capture.

#include "core/foundation/log.hpp"
#include "core/foundation/log_file_sink.hpp"
#include "core/foundation/log_filter.hpp"
#include "core/foundation/log_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vurn_core::log {

namespace {

// Everything a write needs, replaced whole when the set-up changes.
struct Config {
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  std::shared_ptr<spdlog::logger> logger;
  FileSink* file = nullptr;  // the logger's sink when it is the file sink (lines go to it directly)
  int mirror_fd = -1;        // with the file sink: where each of its lines is also written at once
  LineLook look;
  MaskFn mask;
  Observer observer;
  ObserverWants observer_wants = nullptr;  // null: the observer sees every record
};

// The logging configuration is the process's: one filter and one sink for everything that logs in
// it, set up by the executable before anything runs.
std::mutex g_config_mutex;
std::shared_ptr<const Config> g_config;  // guarded by g_config_mutex
// Bumped (under g_config_mutex) each time g_config is replaced: a thread keeps the configuration
// it last saw and takes the lock again only after a change, so that lines logged at once from
// many threads do not meet on the lock or on the configuration's reference count.
std::atomic<std::uint64_t> g_config_generation{1};

// The live captures see every record the process logs, as the sink does.
std::mutex g_capture_mutex;
std::vector<Capture*> g_capture_list;  // guarded by g_capture_mutex

// A console sink writes each line as it comes; the file sink decides for itself (FileSink).
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool flush_each_line = true) {
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("vurn", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(flush_each_line ? spdlog::level::trace : spdlog::level::off);
  return logger;
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// The configuration, under g_config_mutex: until a sink is chosen, records go to standard error.
const std::shared_ptr<const Config>& config_locked() {
  if (!g_config) {
    auto c = std::make_shared<Config>();
    c->logger = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    g_config = std::move(c);
  }
  return g_config;
}

std::shared_ptr<const Config> current() {
  std::lock_guard lock(g_config_mutex);
  return config_locked();
}

// The configuration as this thread last saw it, taken again once it changed.
struct SeenConfig {
  std::uint64_t generation = 0;
  std::shared_ptr<const Config> config;
};
thread_local SeenConfig t_seen;

const Config& current_for_write() {
  const std::uint64_t generation = g_config_generation.load(std::memory_order_acquire);
  if (t_seen.generation != generation || !t_seen.config) {
    std::lock_guard lock(g_config_mutex);
    t_seen.config = config_locked();
    t_seen.generation = g_config_generation.load(std::memory_order_relaxed);
  }
  return *t_seen.config;
}

template <class F>
void update(F&& change) {
  current();
  std::shared_ptr<spdlog::logger> before;
  {
    std::lock_guard lock(g_config_mutex);
    auto next = std::make_shared<Config>(*g_config);
    change(*next);
    detail::g_max_level.store(max_level_of(next->directives), std::memory_order_relaxed);
    if (next->logger != g_config->logger) before = g_config->logger;
    g_config = std::move(next);
    g_config_generation.fetch_add(1, std::memory_order_release);
  }
  // A thread that has not logged since may still hold the sink that was replaced: what it
  // gathered is written out now, as when the sink went with its last configuration.
  if (before) before->flush();
}

// Hands a line to the sink (and the file sink's to the mirror).
[[gnu::always_inline]] inline void send(const Config& c, Level level, std::string_view line) {
  if (c.file) {
    c.file->append(line, level <= Level::Warn);
    if (c.mirror_fd >= 0) write_all(c.mirror_fd, line);
  } else {
    c.logger->log(spdlog_level(level), line);
  }
}

bool env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

namespace detail {
// The fast checks of the process's log configuration and captures, read before a record is made.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::atomic<int> g_captures{0};

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Config& seen = current_for_write();
  bool pass = static_cast<int>(level) <= level_for(seen.directives, target);
  bool capturing = g_captures.load(std::memory_order_relaxed) > 0;
  if (!pass && !capturing) return;
  const bool observe =
      pass && seen.observer && (seen.observer_wants == nullptr || seen.observer_wants(target, level));

  if (!capturing && !observe && !seen.mask) {
    // The line only goes to the sinks (the usual case, a line or two per request): it is written
    // straight into this thread's line buffer, fields rendered in place, and handed to the file
    // sink without a trip through the logger.
    thread_local std::string t_line;
    send(seen, level, format_line(t_line, seen.look, LogCall{level, target, message, fields}));
    // A rare long line does not keep its memory on every thread that logged it.
    if (t_line.size() > 16 * 1024) std::string().swap(t_line);
    return;
  }
  const std::shared_ptr<const Config> config = t_seen.config;

  RecordText text = format_record(LogCall{level, target, message, fields});
  std::string masked = config->mask ? config->mask(text.line) : std::move(text.line);
  if (pass) send(*config, level, format_masked_line(config->look, level, masked));

  if (capturing || observe) {
    Record r;
    r.level = level;
    r.target = std::string(target);
    r.message = std::string(message);
    r.fields = std::move(text.fields);
    r.field_kinds = std::move(text.kinds);
    r.line = std::move(masked);
    if (observe) config->observer(r);
    if (capturing) {
      std::lock_guard lock(g_capture_mutex);
      for (Capture* c : g_capture_list) c->add(r);
    }
  }
}
}  // namespace detail

bool set_filter(std::string_view directives) {
  auto parsed = parse_directives(directives);
  if (!parsed) return false;
  update([&](Config& c) { c.directives = std::move(*parsed); });
  return true;
}

void set_level(Level level) {
  update([&](Config& c) { c.directives = {{"", static_cast<int>(level)}}; });
}

std::string filter_from_environment() {
  const char* v = std::getenv(kFilterVariable);
  if (v && *v && parse_directives(v)) return std::string(v);
  return "info";
}

void use_console(ConsoleStream stream) {
  spdlog::sink_ptr sink;
  int fd = STDOUT_FILENO;
  if (stream == ConsoleStream::Stdout) {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    fd = STDERR_FILENO;
  }
  bool colour = !env_non_empty("NO_COLOR") && isatty(fd) == 1;
  auto logger = make_logger(std::move(sink));
  set_crash_sink(nullptr);
  update([&](Config& c) {
    c.logger = logger;
    c.file = nullptr;
    c.mirror_fd = -1;
    c.look = {.timestamps = false, .colour = colour, .line_end = false};
  });
}

void mirror_file_to_stderr() {
  update([](Config& c) { c.mirror_fd = STDERR_FILENO; });
}

Result<void, CoreError> use_file(const std::filesystem::path& file) {
  // A missing log folder is made owner-only: log lines can carry paths, names and error texts
  // that are nobody else's business. Its ancestors get the usual modes; failures here surface
  // as the open failing below.
  if (file.has_parent_path()) {
    std::error_code ec;
    const auto folder = file.parent_path();
    if (!std::filesystem::exists(folder, ec)) {
      if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
      ::mkdir(folder.c_str(), 0700);
    }
  }
  // Appended to (O_APPEND: after the log trimmer cuts the file the next lines land at the new
  // end instead of past it). The file is owner-only: its lines are written unmasked.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  auto sink = std::make_shared<FileSink>(fd);
  auto logger = make_logger(sink, false);
  set_crash_sink(sink.get());
  update([&](Config& c) {
    c.logger = logger;
    c.file = sink.get();
    c.look = {.timestamps = true, .colour = false, .line_end = true};
  });
  return {};
}

void flush() { current()->logger->flush(); }

void set_mask(MaskFn mask) {
  update([&](Config& c) { c.mask = std::move(mask); });
}

void set_observer(Observer observer) {
  update([&](Config& c) {
    c.observer = std::move(observer);
    c.observer_wants = nullptr;
  });
}

void set_observer(Observer observer, ObserverWants wants) {
  update([&](Config& c) {
    c.observer = std::move(observer);
    c.observer_wants = wants;
  });
}

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

Capture::Capture() : state_(new State) {
  std::lock_guard lock(g_capture_mutex);
  g_capture_list.push_back(this);
  detail::g_captures.fetch_add(1, std::memory_order_relaxed);
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_capture_mutex);
    g_capture_list.erase(std::remove(g_capture_list.begin(), g_capture_list.end(), this), g_capture_list.end());
    detail::g_captures.fetch_sub(1, std::memory_order_relaxed);
  }
  delete state_;
}

void Capture::add(const Record& r) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(r);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<Record> Capture::at(Level level, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Record> out;
  for (const auto& r : state_->records)
    if (r.level == level && (message.empty() || r.message == message)) out.push_back(r);
  return out;
}

std::size_t Capture::count(Level level, std::string_view message) const { return at(level, message).size(); }

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace vurn_core::log
