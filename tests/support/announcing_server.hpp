#pragma once
// A server started for the whole test program that says where it listens by writing one line to a
// descriptor it is given (Xvfb's -displayfd, dbus-daemon's --print-address): started once, ended
// with the program.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vurn_test {

class AnnouncingServer {
 public:
  // `args(fd)` gives the argument vector (program first) that names `fd` as the one to write to;
  // the program is found on PATH and its standard error goes to /dev/null.
  explicit AnnouncingServer(const std::function<std::vector<std::string>(int fd)>& args);
  ~AnnouncingServer();
  AnnouncingServer(const AnnouncingServer&) = delete;
  AnnouncingServer& operator=(const AnnouncingServer&) = delete;

  // The line the server wrote, or nothing when it did not start or wrote none.
  const std::optional<std::string>& announced() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> line_;
};

}  // namespace vurn_test
