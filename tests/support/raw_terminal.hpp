#pragma once

// A terminal for the tests of what a program shows on one: a pseudo-terminal in raw mode (a "\n"
// stays "\n"), and everything written to it.

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vurn_test {

struct RawTerminal {
  int master = -1;
  int slave = -1;  // what the program under test writes to
};

inline std::optional<RawTerminal> open_raw_terminal() {
  RawTerminal t;
  if (::openpty(&t.master, &t.slave, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  struct termios mode {};
  ::tcgetattr(t.slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(t.slave, TCSANOW, &mode);
  return t;
}

// What the terminal received, read until it is quiet for 100 ms; closes both ends.
inline std::string terminal_output(RawTerminal& t) {
  if (t.slave >= 0) ::close(t.slave);
  t.slave = -1;
  std::string out;
  char buf[512];
  pollfd p{t.master, POLLIN, 0};
  while (::poll(&p, 1, 100) > 0) {
    const ssize_t n = ::read(t.master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(t.master);
  t.master = -1;
  return out;
}

}  // namespace vurn_test
