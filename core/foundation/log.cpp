#include "core/foundation/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace vurn_core::log {

namespace {

constexpr int kOff = 0;

struct Directive {
  std::string target;  // empty: every target
  int level;
};

class FileSink;

// Everything a write needs, replaced whole when the set-up changes.
struct Config {
  std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
  std::shared_ptr<spdlog::logger> logger;
  FileSink* file = nullptr;  // the logger's sink when it is the file sink (lines go to it directly)
  bool timestamps = false;
  bool colour = false;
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

// The file sink. A write(2) per line costs more than the line itself under load, so lines gather
// in memory and reach the file together: at the latest a second after the first of them (a
// thread of the sink's own waits for that), at once with a warning or an error and the lines
// before it (what is logged just before the process dies matters most), once 64 KiB have
// gathered, when the sink goes or log::flush() is called (at shutdown), and on a fatal signal.
class FileSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::chrono::seconds kInterval{1};
  static constexpr std::size_t kBufferLimit = 64 * 1024;

  explicit FileSink(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~FileSink() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    std::lock_guard lk(mu_);
    write_out_locked();
    ::close(fd_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    append(std::string_view(msg.payload.data(), msg.payload.size()), msg.level >= spdlog::level::warn);
  }
  // One line (without its line end); `urgent` (a warning or an error) writes it out at once.
  void append(std::string_view line, bool urgent) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = buf_.empty();
      buf_.append(line);
      buf_.push_back('\n');
      if (urgent || buf_.size() >= kBufferLimit) {
        write_out_locked();
        first = false;
      }
    }
    if (first) cv_.notify_one();
  }
  void flush() override {
    std::lock_guard lk(mu_);
    write_out_locked();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // From a fatal signal's handler: writes what has gathered. Another thread in the middle of a
  // line lets go of the lock within moments; when the dying thread itself holds it, the lines
  // are not touched.
  void write_out_for_crash() noexcept {
    for (int i = 0; i < 1000; ++i) {
      if (mu_.try_lock()) {
        write_out_locked();
        mu_.unlock();
        return;
      }
      sched_yield();
    }
  }

 private:
  void write_out_locked() noexcept {
    std::size_t at = 0;
    while (at < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + at, buf_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk loses these lines, as a failed write of each would
      at += static_cast<std::size_t>(n);
    }
    buf_.clear();
  }

  void run() {
    pthread_setname_np(pthread_self(), "log-flush");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !buf_.empty(); });
      if (stop_) return;
      cv_.wait_for(lk, kInterval, [&] { return stop_; });
      write_out_locked();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;    // guarded by mu_
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// The file sink a fatal signal writes out; process-wide like the log configuration it belongs to.
std::atomic<FileSink*> g_crash_sink{nullptr};
struct sigaction g_fatal_before[NSIG];  // what each fatal signal did before ours

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  if (FileSink* sink = g_crash_sink.load(std::memory_order_acquire)) sink->write_out_for_crash();
  ::sigaction(sig, &g_fatal_before[sig], nullptr);
  // A signal sent by kill or raise (abort's among them) is raised again for what was there
  // before; a fault comes again by itself when the faulting instruction runs once more.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void catch_fatal_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, &g_fatal_before[sig]);
  });
}

std::shared_ptr<const Config> current() {
  std::lock_guard lock(g_config_mutex);
  if (!g_config) {
    auto c = std::make_shared<Config>();
    c->logger = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    g_config = std::move(c);
  }
  return g_config;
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
    if (!g_config) {
      auto c = std::make_shared<Config>();
      c->logger = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
      g_config = std::move(c);
    }
    t_seen.config = g_config;
    t_seen.generation = g_config_generation.load(std::memory_order_relaxed);
  }
  return *t_seen.config;
}

int max_level_of(const std::vector<Directive>& ds) {
  int m = kOff;
  for (const auto& d : ds) m = std::max(m, d.level);
  return m;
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

// Whether `target` is `prefix` or a module below it ("a::b" is below "a").
bool target_under(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

int level_for(const Config& c, std::string_view target) {
  int level = kOff;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : c.directives) {
    if (!target_under(target, d.target)) continue;
    if (!found || d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
      found = true;
    }
  }
  return level;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char ch : v) {
    if (ch <= ' ' || ch == '"' || ch == '=' || ch == 0x7f) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view v, bool quote_marks) {
  // Runs of bytes that stay as they are go in whole.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto ch = static_cast<unsigned char>(v[i]);
    if (ch >= 0x20 && ch != 0x7f && !(quote_marks && (ch == '"' || ch == '\\'))) continue;
    out.append(v.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += quote_marks ? "\\t" : "\t"; break;
      case '"':
        if (quote_marks) out += "\\\"";
        else out += '"';
        break;
      case '\\':
        if (quote_marks) out += "\\\\";
        else out += '\\';
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) fmt::format_to(std::back_inserter(out), "\\x{:02x}", ch);
        else out += static_cast<char>(ch);
    }
  }
  out.append(v.data() + plain_from, v.size() - plain_from);
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out += '"';
  append_escaped(out, v, true);
  out += '"';
}

// The date and time to the second of the last line this thread stamped ("2026-01-02T03:04:05"):
// lines come many to a second, and only their microseconds differ.
struct SecondStamp {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[19];
};
thread_local SecondStamp t_stamp;

void put_digits(char* p, long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void append_utc_now_slow(std::string& out, std::chrono::system_clock::time_point now);

void append_utc_now(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t second = secs.time_since_epoch().count();
  if (second != t_stamp.second) {
    append_utc_now_slow(out, now);
    return;
  }
  const long micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count());
  char text[sizeof t_stamp.text + 9];
  std::memcpy(text, t_stamp.text, sizeof t_stamp.text);
  char* p = text + sizeof t_stamp.text;
  *p++ = '.';
  put_digits(p, micros, 6);
  p += 6;
  *p++ = 'Z';
  *p++ = ' ';
  out.append(text, static_cast<std::size_t>(p - text));
}

void append_utc_now_slow(std::string& out, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "2026-01-02T03:04:05.123456Z ", written digit by digit: this runs for every line.
  char text[32];
  char* p = text;
  auto put = [&p](long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", year, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return;
  }
  put(year, 4);
  *p++ = '-';
  put(tm.tm_mon + 1, 2);
  *p++ = '-';
  put(tm.tm_mday, 2);
  *p++ = 'T';
  put(tm.tm_hour, 2);
  *p++ = ':';
  put(tm.tm_min, 2);
  *p++ = ':';
  put(tm.tm_sec, 2);
  *p++ = '.';
  // Kept for the next lines of this second (a time before 1970 is stamped anew each time).
  if (secs.time_since_epoch().count() >= 0) {
    std::memcpy(t_stamp.text, text, sizeof t_stamp.text);
    t_stamp.second = secs.time_since_epoch().count();
  }
  put(static_cast<long>(micros), 6);
  *p++ = 'Z';
  *p++ = ' ';
  out.append(text, static_cast<std::size_t>(p - text));
}

// A field's value as Field::render() and append_value() give it, without a text of its own for
// the kinds that need none.
void append_field_value(std::string& out, const Field& f) {
  switch (f.type()) {
    case Field::Type::Text: append_value(out, f.text()); return;
    case Field::Type::Signed:
    case Field::Type::Unsigned: {
      char digits[24];
      const auto r = f.type() == Field::Type::Signed ? std::to_chars(digits, digits + sizeof digits, f.signed_value())
                                                     : std::to_chars(digits, digits + sizeof digits, f.unsigned_value());
      out.append(digits, r.ptr);  // digits and a sign need no quotes
      return;
    }
    case Field::Type::Bool: out += f.bool_value() ? "true" : "false"; return;
    default: append_value(out, f.render());
  }
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
  }
  return "";
}

// The level's name right-aligned in five columns, as padded_level() gives it.
std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
  }
  return "    ?";
}

std::string padded_level(Level level) {
  std::string_view n = level_name(level);
  std::string s(5 - std::min<std::size_t>(5, n.size()), ' ');
  s += n;
  return s;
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

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  const Config& seen = current_for_write();
  bool pass = static_cast<int>(level) <= level_for(seen, target);
  bool capturing = g_captures.load(std::memory_order_relaxed) > 0;
  if (!pass && !capturing) return;
  const bool observe =
      pass && seen.observer && (seen.observer_wants == nullptr || seen.observer_wants(target, level));

  if (!capturing && !observe && !seen.mask) {
    // The line only goes to the sinks (the usual case, a line or two per request): it is written
    // straight into this thread's line buffer, fields rendered in place, and handed to the file
    // sink without a trip through the logger.
    thread_local std::string t_line;
    std::string& out = t_line;
    out.clear();
    if (seen.timestamps) append_utc_now(out);
    const bool colour = seen.colour;
    if (colour) out += colour_of(level);
    out += padded_level_name(level);
    if (colour) out += "\x1b[0m";
    out += ' ';
    out += target;
    out += ": ";
    append_escaped(out, message, false);
    for (const auto& f : fields) {
      out += ' ';
      out += f.key();
      out += '=';
      append_field_value(out, f);
    }
    if (seen.file) {
      seen.file->append(out, level <= Level::Warn);
    } else {
      seen.logger->log(spdlog_level(level), std::string_view(out));
    }
    // A rare long line does not keep its memory on every thread that logged it.
    if (out.capacity() > 16 * 1024) std::string().swap(out);
    return;
  }
  const std::shared_ptr<const Config> config = t_seen.config;

  // Body: "target: message key=value ..."
  std::vector<std::pair<std::string, std::string>> rendered;
  rendered.reserve(fields.size());
  std::vector<Field::Type> kinds;
  kinds.reserve(fields.size());
  std::string body;
  body.reserve(96);
  body += target;
  body += ": ";
  append_escaped(body, message, false);
  for (const auto& f : fields) {
    std::string v = f.render();
    body += ' ';
    body += f.key();
    body += '=';
    append_value(body, v);
    rendered.emplace_back(std::string(f.key()), std::move(v));
    kinds.push_back(f.type());
  }

  std::string plain = padded_level(level);
  plain += ' ';
  plain += body;
  std::string masked = config->mask ? config->mask(plain) : std::move(plain);

  if (pass) {
    std::string out;
    out.reserve(masked.size() + 48);
    if (config->timestamps) append_utc_now(out);
    constexpr std::size_t kLevelWidth = 5;
    if (config->colour && masked.size() >= kLevelWidth) {
      out += colour_of(level);
      out.append(masked, 0, kLevelWidth);
      out += "\x1b[0m";
      out.append(masked, kLevelWidth);
    } else {
      out += masked;
    }
    config->logger->log(spdlog_level(level), std::string_view(out));
  }

  if (capturing || observe) {
    Record r;
    r.level = level;
    r.target = std::string(target);
    r.message = std::string(message);
    r.fields = std::move(rendered);
    r.field_kinds = std::move(kinds);
    r.line = std::move(masked);
    if (observe) config->observer(r);
    if (capturing) {
      std::lock_guard lock(g_capture_mutex);
      for (Capture* c : g_capture_list) c->add(r);
    }
  }
}
}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

namespace {
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> parse_filter_level(std::string_view text) {
  std::string t = lower_trimmed(text);
  if (t == "off") return kOff;
  if (auto l = parse_level(t)) return static_cast<int>(*l);
  return std::nullopt;
}
}  // namespace

std::optional<Level> parse_level(std::string_view text) noexcept {
  std::string t = lower_trimmed(text);
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug" || t == "trace") return Level::Debug;
  return std::nullopt;
}

std::string Field::render() const {
  switch (type_) {
    case Type::Text: return std::string(text_);
    case Type::Signed: return std::to_string(i_);
    case Type::Unsigned: return std::to_string(u_);
    case Type::Bool: return u_ ? "true" : "false";
    case Type::Double: return fmt::format("{}", d_);
    case Type::Error: return static_cast<const CoreError*>(ptr_)->text();
    case Type::Path: return static_cast<const std::filesystem::path*>(ptr_)->string();
    case Type::Code: return static_cast<const std::error_code*>(ptr_)->message();
  }
  return {};
}

const std::string* Record::field(std::string_view key) const noexcept {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

namespace {
std::optional<std::vector<Directive>> parse_directives(std::string_view directives) {
  std::vector<Directive> parsed;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view item = directives.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (lower_trimmed(item).empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_filter_level(item);
      if (!l) return std::nullopt;
      parsed.push_back({"", *l});
      continue;
    }
    std::string_view target = item.substr(0, eq);
    while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == ' ' || target.back() == '\t')) target.remove_suffix(1);
    auto l = parse_filter_level(item.substr(eq + 1));
    if (!l || target.empty()) return std::nullopt;
    parsed.push_back({std::string(target), *l});
  }
  if (parsed.empty()) return std::nullopt;
  // Without a bare level, targets not named get the default "info".
  bool has_default =
      std::any_of(parsed.begin(), parsed.end(), [](const Directive& d) { return d.target.empty(); });
  if (!has_default) parsed.insert(parsed.begin(), {"", static_cast<int>(Level::Info)});
  return parsed;
}
}  // namespace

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
  g_crash_sink.store(nullptr, std::memory_order_release);
  update([&](Config& c) {
    c.logger = logger;
    c.file = nullptr;
    c.timestamps = false;
    c.colour = colour;
  });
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
  catch_fatal_signals();
  g_crash_sink.store(sink.get(), std::memory_order_release);
  update([&](Config& c) {
    c.logger = logger;
    c.file = sink.get();
    c.timestamps = true;
    c.colour = false;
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
    g_capture_list.erase(std::remove(g_capture_list.begin(), g_capture_list.end(), this),
                         g_capture_list.end());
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
