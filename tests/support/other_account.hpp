#pragma once

// Another account on this computer (uid 65534 through setpriv) that tries to take loopback
// ports: it binds and listens at each "host:port" it is given, plain and with SO_REUSEPORT, and
// writes one line per bind that worked ("bound 127.0.0.1 8100"). Once, it tries each address
// one time and writes "refused <host> <port>" for the others before it ends; else it tries again
// and again as fast as it can, holding what it got, until it is dropped (or the test is gone). Needs root and
// setpriv (can_play_another_account()).

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/child.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/squatter.hpp"

namespace vurn_test {

class OtherAccountBinder {
 public:
  enum class Mode { once, until_dropped };

  OtherAccountBinder(std::vector<std::string> addresses, const std::filesystem::path& log, Mode mode) : log_(log) {
    vurn_core::runtime::ChildCommand c;
    c.program = "setpriv";
    c.args = {"--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              "/usr/bin/python3",
              "-c",
              kBinder,
              mode == Mode::once ? "once" : "loop"};
    for (auto& a : addresses) c.args.push_back(std::move(a));
    c.stdout_target = *vurn_core::runtime::Stdio::append_to(log);
    if (auto child = vurn_core::runtime::spawn_child(c)) child_.emplace(std::move(*child));
  }
  ~OtherAccountBinder() {
    if (child_ && child_->signal(SIGKILL)) (void)child_->wait_blocking();
  }
  OtherAccountBinder(const OtherAccountBinder&) = delete;
  OtherAccountBinder& operator=(const OtherAccountBinder&) = delete;

  // True once it has begun trying.
  bool trying() const {
    return child_ && eventually([&] { return slurp(log_).starts_with("trying\n"); });
  }
  // Waits until a binder of Mode::once has tried every address.
  bool done() const {
    return child_ && eventually([&] { return slurp(log_).find("done\n") != std::string::npos; });
  }
  // Its lines after "trying": the binds that worked (and, once, those refused).
  std::string said() const {
    const std::string text = slurp(log_);
    return text.starts_with("trying\n") ? text.substr(7) : text;
  }
  // The binds that worked, one line each.
  std::string got() const {
    std::string out;
    const std::string text = said();
    for (std::size_t at = text.find("bound "); at != std::string::npos; at = text.find("bound ", at + 1)) {
      out += text.substr(at, text.find('\n', at) + 1 - at);
    }
    return out;
  }

 private:
  static constexpr const char* kBinder = R"(import os, socket, sys
once = sys.argv[1] == "once"
parent = os.getppid()
targets = [(h, int(p)) for h, p in (a.rsplit(":", 1) for a in sys.argv[2:])]
held = []
print("trying", flush=True)
while os.getppid() == parent:
    for host, port in targets:
        got = False
        for share in (False, True):
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            try:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if share:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                s.bind((host, port))
                s.listen(16)
                held.append(s)
                got = True
                print("bound", host, port, "shared" if share else "alone", flush=True)
            except OSError:
                s.close()
        if once and not got:
            print("refused", host, port, flush=True)
    if once:
        print("done", flush=True)
        break
)";
  std::filesystem::path log_;
  std::optional<vurn_core::runtime::Child> child_;
};

}  // namespace vurn_test
