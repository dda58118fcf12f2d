#pragma once

// A /proc of fixtures under a host root: process folders with `stat` and `cmdline`, and `self`
// linking to the agent's own process folder. Processes of another user are made by changing their
// folder's owner, which only root can do.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace vurn_test {

class ProcFixture {
 public:
  explicit ProcFixture(std::filesystem::path host_root) : proc_(std::move(host_root) / "proc") {
    std::filesystem::create_directories(proc_);
    add(1, "tessaryn", 1, {"/usr/bin/tessaryn"});
    std::filesystem::create_directory_symlink("1", proc_ / "self");
  }

  static std::string stat_line(std::uint32_t pid, const std::string& comm, std::uint64_t start, char state = 'S') {
    return std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(pid) + " " +
           std::to_string(pid) + " 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(start) +
           " 1000 200 18446744073709551615\n";
  }

  void add(std::uint32_t pid, const std::string& comm, std::uint64_t start, const std::vector<std::string>& args,
           char state = 'S') {
    const auto dir = proc_ / std::to_string(pid);
    std::filesystem::create_directories(dir);
    put(dir / "stat", stat_line(pid, comm, start, state));
    std::string cmdline;
    for (const auto& a : args) {
      cmdline += a;
      cmdline.push_back('\0');
    }
    put(dir / "cmdline", cmdline);
  }
  void remove(std::uint32_t pid) { std::filesystem::remove_all(proc_ / std::to_string(pid)); }
  // Gives the process folder to another user (root only); false when that is not possible.
  bool give_away(std::uint32_t pid, uid_t uid = 4242) {
    return ::lchown((proc_ / std::to_string(pid)).c_str(), uid, uid) == 0;
  }
  const std::filesystem::path& proc() const { return proc_; }

 private:
  std::filesystem::path proc_;
};

// A process folder under a fixture /proc whose `stat` and `cmdline` open but then fail to read with
// "no such process", as a process's own files do when it ends between the open and the read. They
// link to descriptors this fixture holds on the files of a child of its own that it has ended.
class EndingProcess {
 public:
  EndingProcess(const std::filesystem::path& proc, std::uint32_t pid) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    const std::string own = "/proc/" + std::to_string(child) + "/";
    stat_ = ::open((own + "stat").c_str(), O_RDONLY | O_CLOEXEC);
    cmdline_ = ::open((own + "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(stat_), dir / "stat");
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(cmdline_), dir / "cmdline");
  }
  EndingProcess(const EndingProcess&) = delete;
  EndingProcess& operator=(const EndingProcess&) = delete;
  ~EndingProcess() {
    ::close(stat_);
    ::close(cmdline_);
  }
  // Both files were opened while the child ran.
  bool ready() const { return stat_ >= 0 && cmdline_ >= 0; }

 private:
  int stat_ = -1;
  int cmdline_ = -1;
};

}  // namespace vurn_test
