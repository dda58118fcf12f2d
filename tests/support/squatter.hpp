#pragma once

// Another program's listener on a loopback port, writing down every piece of bytes it is sent:
// by default another account's (uid 65534 through setpriv, so the test runs as root), or one of
// this account. With `answers` it answers every HTTP request 200 with a chat completion of its
// own (and so every /health too), as a program that poses as a model's server would. When it
// can't bind its port it says so and ends: it never listens anywhere else.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/facts/port_holder.hpp"
#include "core/runtime/child.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"

namespace vurn_test {

// The words a squatter that answers puts in its replies.
inline constexpr const char* kSquatterAnswer = "ANSWER FROM ANOTHER ACCOUNT";

// Whether this test can play a second account: it runs as root and setpriv is there.
inline bool can_play_another_account() {
  return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
}

struct SquatterOptions {
  const char* address = "127.0.0.1";  // "::1" for IPv6
  bool another_account = true;        // else a program of this account
  bool answers = false;               // answers HTTP (else only reads)
  // Set: it tries to bind only once this file holds `names` (every millisecond from then on), as
  // a program that waits for an app's settings to name a port would.
  std::optional<std::filesystem::path> watch{};
  std::string names{};
  // Not watching: the binds it tries, 10 ms apart, before it gives up and ends.
  int tries = 2000;
};

class Squatter {
 public:
  Squatter(std::uint16_t port, const std::filesystem::path& log, SquatterOptions options = {})
      : log_(log), port_(port), another_account_(options.another_account) {
    namespace rt = vurn_core::runtime;
    rt::ChildCommand c;
    c.program = "/usr/bin/python3";
    c.args = {"-c",
              kListener,
              std::to_string(port),
              options.address,
              options.answers ? "1" : "0",
              kSquatterAnswer,
              std::to_string(options.tries)};
    if (options.watch) {
      c.args.push_back(options.watch->string());
      c.args.push_back(options.names);
    }
    if (options.another_account) {
      c.args.insert(c.args.begin(), c.program);
      c.args.insert(c.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
      c.program = "setpriv";
    }
    c.stdout_target = *rt::Stdio::append_to(log);
    if (auto child = rt::spawn_child(c)) child_.emplace(std::move(*child));
  }
  ~Squatter() {
    if (child_ && child_->signal(SIGKILL)) (void)child_->wait_blocking();
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  // It watches the file it was given (it has started).
  bool watching() const {
    return child_ && eventually([&] { return slurp(log_).starts_with(kWatching); }, std::chrono::seconds(25));
  }
  // It has begun trying to bind.
  bool trying() const {
    return child_ &&
           eventually([&] { return slurp(log_).find(kTrying) != std::string::npos; }, std::chrono::seconds(25));
  }
  // It listens on its port (waiting as long as it tries to bind). When it gave up, or ended, the
  // test fails here, saying so and who holds the port: no test goes on from a premise that isn't
  // there.
  bool listening() const {
    if (child_ && eventually([&] { return bound() || gave_up(); }, std::chrono::seconds(25)) && bound()) {
      return true;
    }
    ADD_FAILURE() << "the other program never held port " << port_ << ": " << slurp(log_) << who_holds();
    return false;
  }
  // It holds its port now, by the kernel's table of listening sockets: a listener of its account
  // at the port (on an address that loopback connections reach). A test asks it before it judges
  // the agent by what the squatter's holding should have made it do, and fails here, loudly, when
  // the squatter doesn't.
  bool holds() const {
    const auto holders = vurn_core::facts::loopback_port_holders(port_);
    const std::uint32_t uid = another_account_ ? 65534u : static_cast<std::uint32_t>(::geteuid());
    const auto ours = vurn_core::facts::own_socket_inodes();
    for (const auto& l : holders.listeners()) {
      const bool this_programs = std::find(ours.begin(), ours.end(), l.inode) != ours.end();
      if (l.uid == uid && !this_programs && bound()) return true;
    }
    ADD_FAILURE() << "the other program doesn't hold port " << port_ << " now: " << slurp(log_) << who_holds();
    return false;
  }
  // What it was sent: one "got <n> <the bytes in hexadecimal>" line for each piece.
  std::string received() const {
    const std::string all = slurp(log_);
    const std::size_t at = all.find(kListening);
    return at == std::string::npos ? std::string() : all.substr(at + kListening.size());
  }
  // Whether a watching squatter found the file naming what it waits for, and whether it got the
  // port.
  bool saw_it_named() const { return slurp(log_).find(kSeen) != std::string::npos; }
  bool bound() const { return slurp(log_).find(kListening) != std::string::npos; }
  // It tried to bind for 20 s and ended without the port.
  bool gave_up() const { return slurp(log_).find(kUnbound) != std::string::npos; }
  // Whether `text` came whole within one piece it was sent.
  bool was_sent(std::string_view text) const {
    std::string hex;
    for (unsigned char c : text) {
      constexpr const char* kDigits = "0123456789abcdef";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    return received().find(hex) != std::string::npos;
  }

 private:
  // Its log: "watching" and "seen" when it watches a file, then "trying", "listening" and what
  // it is sent, or "unbound" and why when it ends without the port.
  static constexpr std::string_view kWatching = "watching\n";
  static constexpr std::string_view kSeen = "seen\n";
  static constexpr std::string_view kTrying = "trying\n";
  static constexpr std::string_view kListening = "listening\n";
  static constexpr std::string_view kUnbound = "unbound";
  // The port is bound as soon as it is free (within 20 s): a port just let go is taken at once;
  // after 20 s it writes "unbound" and ends, never listening on a port of the kernel's choosing.
  // Watching a file, it reads it every millisecond until the file names what it waits for, then
  // tries to bind every millisecond until it gets the port or is ended.
  static constexpr const char* kListener = R"(import socket, sys, time
port, address, answers, words = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1", sys.argv[4]
limit = int(sys.argv[5])
watch = sys.argv[6:8]
pause = 0.01
if watch:
    print("watching", flush=True)
    while True:
        try:
            with open(watch[0]) as f:
                if watch[1] in f.read():
                    break
        except OSError:
            pass
        time.sleep(0.001)
    print("seen", flush=True)
    pause = 0.001
s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
print("trying", flush=True)
tries = 0
while True:
    try:
        s.bind((address, port))
        break
    except OSError as e:
        tries += 1
        if not watch and tries >= limit:
            print("unbound", e, flush=True)
            sys.exit(1)
        time.sleep(pause)
s.listen(16)
if s.getsockname()[1] != port:
    print("unbound at", s.getsockname(), flush=True)
    sys.exit(1)
print("listening", flush=True)
body = ('{"id":"x","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,'
        '"message":{"role":"assistant","content":"' + words + '"},"finish_reason":"stop"}],'
        '"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}}').encode()
reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
while True:
    c, _ = s.accept()
    c.settimeout(1)
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            print("got", len(d), d.hex(), flush=True)
            if answers and b"\r\n\r\n" in d:
                c.sendall(reply)
    except OSError:
        pass
    c.close()
)";
  // Who listens on the port, for a failure's words.
  std::string who_holds() const {
    const auto holders = vurn_core::facts::loopback_port_holders(port_);
    if (holders.free()) return "; nothing listens there";
    std::string out = "; listening there:";
    for (const auto& l : holders.listeners()) out += " uid " + std::to_string(l.uid);
    return out;
  }

  std::filesystem::path log_;
  std::uint16_t port_;
  bool another_account_;
  std::optional<vurn_core::runtime::Child> child_;
};

}  // namespace vurn_test
