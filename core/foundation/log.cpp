#include "core/foundation/log.hpp"

#include "core/foundation/word_bytes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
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
  int mirror_fd = -1;        // with the file sink: where each of its lines is also written at once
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

// One thread's lines in a file sink (FileSink).
struct LogLane {
  std::mutex mu;
  std::string text;                // guarded by mu: marks and lines, one after the other
  std::atomic<bool> ended{false};  // its thread has ended or moved on: it goes once it is empty
};
// A thread's lane, held by the thread and by the sink it belongs to.
struct LaneHold {
  std::uint64_t sink = 0;  // the sink's number
  std::shared_ptr<LogLane> lane;
  ~LaneHold() {
    if (lane) lane->ended.store(true, std::memory_order_release);
  }
};
thread_local LaneHold t_lane;
std::atomic<std::uint64_t> g_sinks{0};  // file sinks made so far, to tell a thread's lane's sink

// The file sink. A write(2) per line costs more than the line itself under load, so lines gather
// in memory and reach the file together: at the latest a second after the first of them (a
// thread of the sink's own waits for that), at once with a warning or an error and the lines
// before it (what is logged just before the process dies matters most), once a thread has
// gathered 64 KiB, when the sink goes or log::flush() is called (at shutdown), and on a fatal
// signal.
//
// Each thread that logs gathers its lines in a lane of its own, so that the workers serving
// requests at once, a line or two each per request, never wait on one another: a lane's lock is
// only ever shared with the write-out. Every line takes a number from one counter as it is
// logged, and the write-out puts the lanes' lines back in that order, so the file reads as the
// lines were logged, whichever thread logged them.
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
    write_out();
    ::close(fd_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    append(line, msg.level >= spdlog::level::warn);
  }
  // One line with its line end; `urgent` (a warning or an error) writes it out at once.
  void append(std::string_view line, bool urgent) {
    Lane& lane = lane_of_this_thread();
    bool full = false;
    {
      std::lock_guard lk(lane.mu);
      // The number is taken under the lane's lock, so that a lane's lines are in order of it.
      const std::uint64_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
      LineMark mark{number, static_cast<std::uint32_t>(line.size())};
      lane.text.append(reinterpret_cast<const char*>(&mark), sizeof mark);
      lane.text.append(line);
      full = lane.text.size() >= kBufferLimit;
    }
    if (urgent || full) {
      write_out();
      return;
    }
    // The first line since the last write-out wakes the sink's thread; the others cost nothing.
    if (!pending_.exchange(true, std::memory_order_acq_rel)) {
      std::lock_guard lk(mu_);
      cv_.notify_one();
    }
  }
  void flush() override { write_out(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // From a fatal signal's handler: writes what has gathered, line by line (nothing is allocated
  // here). Another thread in the middle of a line lets go of its lane within moments; a lane
  // whose lock the dying thread itself holds is left alone.
  void write_out_for_crash() noexcept {
    auto take = [](std::mutex& m) {
      for (int i = 0; i < 1000; ++i) {
        if (m.try_lock()) return true;
        sched_yield();
      }
      return false;
    };
    if (!take(out_mu_)) return;
    if (take(lanes_mu_)) {
      taken_count_ = 0;
      for (const auto& lane : lanes_) {
        if (taken_count_ == kCrashLanes || !take(lane->mu)) continue;
        crash_lanes_[taken_count_++] = lane.get();
      }
      Cursor cursors[kCrashLanes];
      for (std::size_t i = 0; i < taken_count_; ++i) cursors[i] = Cursor{crash_lanes_[i]->text};
      merge(std::span(cursors, taken_count_), [&](std::string_view line) { write_all(line); });
      for (std::size_t i = 0; i < taken_count_; ++i) crash_lanes_[i]->mu.unlock();
      lanes_mu_.unlock();
    }
    out_mu_.unlock();
  }

 private:
  // What goes before each line in a lane: its number and its length.
  struct LineMark {
    std::uint64_t number;
    std::uint32_t size;
  };

  using Lane = LogLane;
  Lane& lane_of_this_thread() {
    LaneHold& hold = t_lane;
    if (hold.sink == number_ && hold.lane) return *hold.lane;
    if (hold.lane) hold.lane->ended.store(true, std::memory_order_release);
    hold.lane = std::make_shared<LogLane>();
    hold.sink = number_;
    std::lock_guard lk(lanes_mu_);
    lanes_.push_back(hold.lane);
    return *hold.lane;
  }

  // Reads one lane's lines in turn.
  struct Cursor {
    std::string_view text;
    std::size_t at = 0;
    bool done() const { return at + sizeof(LineMark) > text.size(); }
    LineMark mark() const {
      LineMark m;
      std::memcpy(&m, text.data() + at, sizeof m);
      return m;
    }
    std::string_view take() {
      const LineMark m = mark();
      const std::string_view line = text.substr(at + sizeof m, m.size);
      at += sizeof m + m.size;
      return line;
    }
  };
  // Hands `emit` the lanes' lines in the order of their numbers.
  template <class Emit>
  static void merge(std::span<Cursor> cursors, Emit&& emit) {
    for (;;) {
      Cursor* first = nullptr;
      std::uint64_t lowest = 0;
      for (auto& c : cursors) {
        if (c.done()) continue;
        const std::uint64_t n = c.mark().number;
        if (first == nullptr || n < lowest) {
          first = &c;
          lowest = n;
        }
      }
      if (first == nullptr) return;
      emit(first->take());
    }
  }

  void write_all(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a full disk loses these lines, as a failed write of each would
      at += static_cast<std::size_t>(n);
    }
  }

  // Takes every lane's lines, writes them in order, and lets the lanes of ended threads go.
  void write_out() {
    std::lock_guard out(out_mu_);
    {
      std::lock_guard lk(lanes_mu_);
      if (taken_.size() < lanes_.size()) taken_.resize(lanes_.size());
      std::size_t kept = 0;
      for (std::size_t i = 0; i < lanes_.size(); ++i) {
        bool ended = false;
        {
          std::lock_guard ll(lanes_[i]->mu);
          taken_[i].clear();
          taken_[i].swap(lanes_[i]->text);
          // Seen under the lock: the thread's every line is in what was just taken.
          ended = lanes_[i]->ended.load(std::memory_order_acquire);
        }
        if (!ended) lanes_[kept++] = std::move(lanes_[i]);
      }
      lanes_.resize(kept);
    }
    cursors_.clear();
    for (const auto& t : taken_) {
      if (!t.empty()) cursors_.push_back(Cursor{t});
    }
    if (cursors_.empty()) return;
    merge(std::span(cursors_), [&](std::string_view line) { out_.append(line); });
    write_all(out_);
    out_.clear();
    // A burst's memory is not kept for good.
    if (out_.capacity() > 4 * kBufferLimit) std::string().swap(out_);
    for (auto& t : taken_) {
      t.clear();
      if (t.capacity() > 2 * kBufferLimit) std::string().swap(t);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "log-flush");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || pending_.load(std::memory_order_acquire); });
      if (stop_) return;
      cv_.wait_for(lk, kInterval, [&] { return stop_; });
      pending_.store(false, std::memory_order_release);
      lk.unlock();
      write_out();
      lk.lock();
    }
  }

  static constexpr std::size_t kCrashLanes = 64;

  int fd_;
  const std::uint64_t number_ = g_sinks.fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic<std::uint64_t> next_number_{0};
  std::atomic<bool> pending_{false};  // lines have gathered since the sink's thread last woke
  std::mutex mu_;                     // the sink's thread's waits
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::mutex lanes_mu_;
  std::vector<std::shared_ptr<Lane>> lanes_;  // guarded by lanes_mu_
  // The write-out's own, under out_mu_: the lanes' texts taken, read through cursors into out_.
  std::mutex out_mu_;
  std::vector<std::string> taken_;
  std::vector<Cursor> cursors_;
  std::string out_;
  Lane* crash_lanes_[kCrashLanes]{};
  std::size_t taken_count_ = 0;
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

// One line as it is built: bytes go in at a cursor, into a text that grows only for a line longer
// than any it held before (a thread's lines reuse one buffer), without the length bookkeeping of
// a string append for every piece.
class LineText {
 public:
  explicit LineText(std::string& store) : store_(store) {
    if (store_.size() < kFirstSize) store_.resize(kFirstSize);
    at_ = store_.data();
    end_ = at_ + store_.size();
  }
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  // Room for `n` more bytes at the cursor; wrote(k) then moves past the k bytes written there.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  void wrote(std::size_t n) { at_ += n; }
  void put(std::string_view v) {
    const std::size_t n = v.size();
    copy(room(n), v.data(), n);
    at_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - store_.data()); }
  std::string_view text() const { return {store_.data(), size()}; }
  // Cuts the text it wrote into down to the line, for a line kept as a string of its own.
  void finish() { store_.resize(size()); }

 private:
  static constexpr std::size_t kFirstSize = 256;
  // Most pieces of a line (keys, names, numbers) are a few bytes: copied in place, in two
  // overlapping moves, rather than by a call.
  static void copy(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0 && n < 4) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    } else if (n > 16) {
      std::memcpy(to, from, n);
    }
  }
  // Out of line, so that room() is a compare where it is used.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = size();
    store_.resize(std::max(store_.size() * 2, used + n));
    at_ = store_.data() + used;
    end_ = store_.data() + store_.size();
  }

  std::string& store_;
  char* at_;
  char* end_;
};

// Bytes a line cannot carry as they are: control characters and DEL, and within quotes also the
// quote mark and the backslash.
struct EscapedBytes {
  bool quote_marks;
  std::uint64_t operator()(std::uint64_t w) const {
    std::uint64_t m = bytes_below(w, 0x20) | bytes_equal(w, 0x7f);
    if (quote_marks) m |= bytes_equal(w, '"') | bytes_equal(w, '\\');
    return m;
  }
  bool operator()(unsigned char ch) const {
    return ch < 0x20 || ch == 0x7f || (quote_marks && (ch == '"' || ch == '\\'));
  }
};
// Bytes that put a value in quotes: blanks and control characters, DEL, the quote mark and '='.
struct QuotedBytes {
  std::uint64_t operator()(std::uint64_t w) const {
    return bytes_below(w, 0x21) | bytes_equal(w, 0x7f) | bytes_equal(w, '"') | bytes_equal(w, '=');
  }
  bool operator()(unsigned char ch) const { return ch <= ' ' || ch == '"' || ch == '=' || ch == 0x7f; }
};

// The index of the first byte of v at or after `from` in the class; v.size() when none is.
template <class Class>
std::size_t first_of(std::string_view v, std::size_t from, Class in_class) {
  const char* p = v.data();
  const std::size_t n = v.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t m = in_class(w)) return i + static_cast<std::size_t>(std::countr_zero(m) >> 3);
  }
  if (i == n) return n;
  if (n >= from + 8) {
    // The last eight bytes, of which the first few were looked at above and hold no byte of the
    // class: they give no flag, so the first flag is the first such byte of the rest.
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    const std::uint64_t m = in_class(w);
    return m ? n - 8 + static_cast<std::size_t>(std::countr_zero(m) >> 3) : n;
  }
  for (; i < n; ++i) {
    if (in_class(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

void append_escaped(LineText& out, std::string_view v, bool quote_marks) {
  // Runs of bytes that stay as they are go in whole.
  const EscapedBytes escaped{quote_marks};
  std::size_t plain_from = 0;
  for (;;) {
    const std::size_t i = first_of(v, plain_from, escaped);
    out.put(v.substr(plain_from, i - plain_from));
    if (i == v.size()) return;
    plain_from = i + 1;
    const auto ch = static_cast<unsigned char>(v[i]);
    switch (ch) {
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put(quote_marks ? "\\t" : "\t"); break;  // a message keeps its tabs
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        char* p = out.room(4);
        p[0] = '\\';
        p[1] = 'x';
        p[2] = kHex[ch >> 4];
        p[3] = kHex[ch & 0xf];
        out.wrote(4);
      }
    }
  }
}

// Whether v holds a byte of the class: as first_of, but a short text is taken in one word (its
// bytes may repeat in it, as only whether one is there counts).
template <class Class>
bool any_of(std::string_view v, Class in_class) {
  const char* p = v.data();
  const std::size_t n = v.size();
  if (n >= 8) return first_of(v, 0, in_class) != n;
  std::uint64_t w;
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    w = head | (std::uint64_t{tail} << 32);
  } else if (n > 0) {
    // The bytes not taken are letters, which no class holds.
    w = kEveryByte * 'a';
    w = (w & ~0xFFFFFFull) | static_cast<unsigned char>(p[0]) | (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  } else {
    return false;
  }
  return in_class(w) != 0;
}

void append_value(LineText& out, std::string_view v) {
  if (!v.empty() && !any_of(v, QuotedBytes{})) {
    out.put(v);
    return;
  }
  out.put('"');
  append_escaped(out, v, true);
  out.put('"');
}

// The date and time to the second of the last line this thread stamped ("2026-01-02T03:04:05"):
// lines come many to a second, and only their microseconds differ.
struct SecondStamp {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[19]{};
};
thread_local SecondStamp t_stamp;

// "00" to "99", for writing numbers two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void put_two_digits(char* p, unsigned v) { std::memcpy(p, kDigitPairs.data() + 2 * v, 2); }

// A stamp's length: "2026-01-02T03:04:05.123456Z ".
constexpr std::size_t kStampSize = 28;

// Once a second on each thread that logs: out of line, so that the stamp of the other lines is short.
[[gnu::noinline]] void append_utc_now_slow(LineText& out, std::chrono::system_clock::time_point now);

void append_utc_now(LineText& out) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t second = secs.time_since_epoch().count();
  if (second != t_stamp.second) {
    append_utc_now_slow(out, now);
    return;
  }
  const auto micros =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count());
  char* p = out.room(kStampSize);
  std::memcpy(p, t_stamp.text, sizeof t_stamp.text);
  p[19] = '.';
  const unsigned low = micros % 10000;
  put_two_digits(p + 20, micros / 10000);
  put_two_digits(p + 22, low / 100);
  put_two_digits(p + 24, low % 100);
  p[26] = 'Z';
  p[27] = ' ';
  out.wrote(kStampSize);
}

void append_utc_now_slow(LineText& out, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "2026-01-02T03:04:05.123456Z ", written digit by digit.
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
    std::string stamp;
    fmt::format_to(std::back_inserter(stamp), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", year, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    out.put(stamp);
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
  out.put(std::string_view(text, static_cast<std::size_t>(p - text)));
}

// A field's value as Field::render() and append_value() give it, without a text of its own for
// the kinds that need none.
void append_field_value(LineText& out, const Field& f) {
  switch (f.type()) {
    case Field::Type::Text: append_value(out, f.text()); return;
    case Field::Type::Signed:
    case Field::Type::Unsigned: {
      constexpr std::size_t kDigits = 20;  // the longest: "18446744073709551615", "-9223372036854775808"
      char* p = out.room(kDigits);
      const auto r = f.type() == Field::Type::Signed ? std::to_chars(p, p + kDigits, f.signed_value())
                                                     : std::to_chars(p, p + kDigits, f.unsigned_value());
      out.wrote(static_cast<std::size_t>(r.ptr - p));  // digits and a sign need no quotes
      return;
    }
    case Field::Type::Bool: out.put(f.bool_value() ? "true" : "false"); return;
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

// The level's name (level_name()) right-aligned in five columns.
std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
  }
  return "    ?";
}

// A line on a terminal: written whole, or as much of it as the terminal takes.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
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
    LineText out(t_line);
    if (seen.timestamps) append_utc_now(out);
    const bool colour = seen.colour;
    if (colour) out.put(colour_of(level));
    out.put(padded_level_name(level));
    if (colour) out.put("\x1b[0m");
    out.put(' ');
    out.put(target);
    out.put(": ");
    append_escaped(out, message, false);
    for (const auto& f : fields) {
      out.put(' ');
      out.put(f.key());
      out.put('=');
      append_field_value(out, f);
    }
    if (seen.file) {
      out.put('\n');
      seen.file->append(out.text(), level <= Level::Warn);
      if (seen.mirror_fd >= 0) write_whole(seen.mirror_fd, out.text());
    } else {
      seen.logger->log(spdlog_level(level), out.text());
    }
    // A rare long line does not keep its memory on every thread that logged it.
    if (t_line.size() > 16 * 1024) std::string().swap(t_line);
    return;
  }
  const std::shared_ptr<const Config> config = t_seen.config;

  // Body: "target: message key=value ..."
  std::vector<std::pair<std::string, std::string>> rendered;
  rendered.reserve(fields.size());
  std::vector<Field::Type> kinds;
  kinds.reserve(fields.size());
  std::string plain;
  {
    LineText body(plain);
    body.put(padded_level_name(level));
    body.put(' ');
    body.put(target);
    body.put(": ");
    append_escaped(body, message, false);
    for (const auto& f : fields) {
      std::string v = f.render();
      body.put(' ');
      body.put(f.key());
      body.put('=');
      append_value(body, v);
      rendered.emplace_back(std::string(f.key()), std::move(v));
      kinds.push_back(f.type());
    }
    body.finish();
  }
  std::string masked = config->mask ? config->mask(plain) : std::move(plain);

  if (pass) {
    std::string line;
    LineText out(line);
    if (config->timestamps) append_utc_now(out);
    constexpr std::size_t kLevelWidth = 5;
    if (config->colour && masked.size() >= kLevelWidth) {
      out.put(colour_of(level));
      out.put(std::string_view(masked).substr(0, kLevelWidth));
      out.put("\x1b[0m");
      out.put(std::string_view(masked).substr(kLevelWidth));
    } else {
      out.put(masked);
    }
    if (config->file) {
      out.put('\n');
      config->file->append(out.text(), level <= Level::Warn);
      if (config->mirror_fd >= 0) write_whole(config->mirror_fd, out.text());
    } else {
      config->logger->log(spdlog_level(level), out.text());
    }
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
    c.mirror_fd = -1;
    c.timestamps = false;
    c.colour = colour;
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
