/*
 * Shows task progress by rewriting a terminal line or by logging quarter marks. An atomic flag,
 * readable without the mutex, tells whether the terminal line still lacks its newline.
 */
#include "core/foundation/progress_line.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/foundation/log.hpp"

namespace vurn_core::log {

namespace {

// The terminal's one progress line: open from its first step until its line end is written.
std::atomic<bool> g_progress_line{false};
std::mutex g_stdout_mu;

}  // namespace

void progress(std::string_view target, std::string_view text, std::uint8_t percent) {
  if (::isatty(STDOUT_FILENO) == 1) {
    std::lock_guard lk(g_stdout_mu);
    // The carriage return goes back to the first column, and the erase sequence at the end clears
    // what a longer previous text left behind.
    std::string line = "\r\x1b[32m INFO\x1b[0m \x1b[2m";
    line += target;
    line += "\x1b[0m\x1b[2m:\x1b[0m ";
    line += text;
    line += ": ";
    line += std::to_string(percent);
    line += "%\x1b[K";
    std::fwrite(line.data(), 1, line.size(), stdout);
    g_progress_line.store(percent < 100);
    if (percent >= 100) std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  if (percent % 25 == 0 && percent <= 100) {
    LOG_INFO(target, fmt::format("{}: {}%", text, percent));
  }
}

bool progress_line_open() noexcept { return g_progress_line.load(); }

void end_progress_line() {
  // The exchange lets just one of several callers write the newline, and a line already ended at
  // 100 gets no second one.
  if (!g_progress_line.exchange(false)) return;
  std::lock_guard lk(g_stdout_mu);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace vurn_core::log
