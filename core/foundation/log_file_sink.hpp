#pragma once

// The log's file sink: each thread's lines gather in a lane of its own and reach the file together,
// in the order they were logged; a fatal signal writes out what has gathered. Internal to the
// logger (core/foundation/log*.cpp); code that logs includes log.hpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/sink.h>

namespace vurn_core::log {

// One thread's lines in a file sink (FileSink).
struct LogLane {
  std::mutex mu;
  std::string text;                // guarded by mu: marks and lines, one after the other
  std::atomic<bool> ended{false};  // its thread has ended or moved on: it goes once it is empty
};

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

  // Takes `fd`, an open file it appends to, and closes it when it goes.
  explicit FileSink(int fd);
  ~FileSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  // One line with its line end; `urgent` (a warning or an error) writes it out at once.
  void append(std::string_view line, bool urgent);
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // From a fatal signal's handler: writes what has gathered, line by line (nothing is allocated
  // here). Another thread in the middle of a line lets go of its lane within moments; a lane
  // whose lock the dying thread itself holds is left alone.
  void write_out_for_crash() noexcept;

 private:
  // What goes before each line in a lane: its number and its length.
  struct LineMark {
    std::uint64_t number;
    std::uint32_t size;
  };

  using Lane = LogLane;
  Lane& lane_of_this_thread();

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
  static void merge(std::span<Cursor> cursors, Emit&& emit);

  // Takes every lane's lines, writes them in order, and lets the lanes of ended threads go.
  void write_out();
  void run();

  static constexpr std::size_t kCrashLanes = 64;

  int fd_;
  const std::uint64_t number_;  // this sink's among those made, to tell a thread's lane's sink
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

// Makes `sink` the one a fatal signal writes out (null: none). The fatal signals are caught from
// the first sink on; their earlier handlers run after ours, as before.
void set_crash_sink(FileSink* sink);

// Writes `bytes` to `fd` whole, or as much of them as it takes (a full disk loses the rest, as a
// failed write of each line would). Nothing is allocated: a fatal signal's handler calls it.
void write_all(int fd, std::string_view bytes) noexcept;

}  // namespace vurn_core::log
