// The console's progress line: rewritten in place on a terminal, quarters as INFO lines anywhere
// else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/foundation/progress_line.hpp"
#include "tests/support/raw_terminal.hpp"

namespace vlog = vurn_core::log;

namespace {

TEST(ProgressLine, QuartersOnlyWithoutATerminal) {
  if (::isatty(STDOUT_FILENO) == 1) GTEST_SKIP() << "standard output is a terminal";
  vlog::Capture logs;
  for (std::uint8_t pct : {0, 5, 25, 37, 50, 75, 99, 100})
    vlog::progress("vurn_core::t", "downloading m.gguf", pct);
  std::vector<std::string> lines;
  for (const auto& r : logs.at(vlog::Level::Info)) lines.push_back(r.target + " " + r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "vurn_core::t downloading m.gguf: 0%", "vurn_core::t downloading m.gguf: 25%",
                       "vurn_core::t downloading m.gguf: 50%", "vurn_core::t downloading m.gguf: 75%",
                       "vurn_core::t downloading m.gguf: 100%"}));
  EXPECT_FALSE(vlog::progress_line_open());
}

// What reaches a terminal on standard output while `steps` run, raw (no "\r\n" for "\n").
template <class Steps>
std::string terminal_bytes(Steps steps) {
  auto terminal = vurn_test::open_raw_terminal();
  if (!terminal) return "<no pty>";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(terminal->slave, STDOUT_FILENO);
  steps();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return vurn_test::terminal_output(*terminal);
}

std::string drawn(const std::string& text) {
  return "\r\x1b[32m INFO\x1b[0m \x1b[2mvurn_core::t\x1b[0m\x1b[2m:\x1b[0m " + text + "\x1b[K";
}

// On a terminal each step rewrites the one line; it ends at 100 or when ended, and ending it twice
// writes one line end. No INFO line is logged beside it.
TEST(ProgressLine, RewrittenInPlaceOnATerminal) {
  vlog::Capture logs;
  std::vector<bool> open;
  const std::string got = terminal_bytes([&] {
    vlog::progress("vurn_core::t", "downloading a.gguf", 0);
    vlog::progress("vurn_core::t", "downloading a.gguf", 37);
    open.push_back(vlog::progress_line_open());
    vlog::end_progress_line();
    vlog::end_progress_line();
    open.push_back(vlog::progress_line_open());
    vlog::progress("vurn_core::t", "downloading b.gguf", 50);
    vlog::progress("vurn_core::t", "downloading b.gguf", 100);
    open.push_back(vlog::progress_line_open());
    vlog::end_progress_line();
  });
  EXPECT_EQ(got, drawn("downloading a.gguf: 0%") + drawn("downloading a.gguf: 37%") + "\n" +
                     drawn("downloading b.gguf: 50%") + drawn("downloading b.gguf: 100%") + "\n");
  EXPECT_EQ(open, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(logs.at(vlog::Level::Info).empty());
}

}  // namespace
