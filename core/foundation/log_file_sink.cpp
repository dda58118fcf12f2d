// The log's file sink: the lanes that gather each thread's lines, their write-out in the order the
// lines were logged, and the write-out from a fatal signal's handler.

#include "core/foundation/log_file_sink.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <spdlog/details/log_msg.h>

namespace vurn_core::log {

namespace {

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

}  // namespace

void set_crash_sink(FileSink* sink) {
  if (sink) catch_fatal_signals();
  g_crash_sink.store(sink, std::memory_order_release);
}

void write_all(int fd, std::string_view bytes) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses these lines, as a failed write of each would
    at += static_cast<std::size_t>(n);
  }
}

FileSink::FileSink(int fd)
    : fd_(fd), number_(g_sinks.fetch_add(1, std::memory_order_relaxed) + 1), thread_([this] { run(); }) {}

FileSink::~FileSink() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  write_out();
  ::close(fd_);
}

void FileSink::log(const spdlog::details::log_msg& msg) {
  std::string line(msg.payload.data(), msg.payload.size());
  line += '\n';
  append(line, msg.level >= spdlog::level::warn);
}

// In the line's write: every line asks it, and all but a thread's first find its lane at once.
[[gnu::always_inline]] inline FileSink::Lane& FileSink::lane_of_this_thread() {
  LaneHold& hold = t_lane;
  if (hold.sink == number_ && hold.lane) return *hold.lane;
  if (hold.lane) hold.lane->ended.store(true, std::memory_order_release);
  hold.lane = std::make_shared<LogLane>();
  hold.sink = number_;
  std::lock_guard lk(lanes_mu_);
  lanes_.push_back(hold.lane);
  return *hold.lane;
}

void FileSink::append(std::string_view line, bool urgent) {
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

void FileSink::flush() { write_out(); }

template <class Emit>
void FileSink::merge(std::span<Cursor> cursors, Emit&& emit) {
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

void FileSink::write_out_for_crash() noexcept {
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
    merge(std::span(cursors, taken_count_), [&](std::string_view line) { write_all(fd_, line); });
    for (std::size_t i = 0; i < taken_count_; ++i) crash_lanes_[i]->mu.unlock();
    lanes_mu_.unlock();
  }
  out_mu_.unlock();
}

void FileSink::write_out() {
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
  write_all(fd_, out_);
  out_.clear();
  // A burst's memory is not kept for good.
  if (out_.capacity() > 4 * kBufferLimit) std::string().swap(out_);
  for (auto& t : taken_) {
    t.clear();
    if (t.capacity() > 2 * kBufferLimit) std::string().swap(t);
  }
}

void FileSink::run() {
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

}  // namespace vurn_core::log
