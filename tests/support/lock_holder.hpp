#pragma once

// Another process that holds an exclusive flock on a file until told to let go: the stand-in for a
// second copy of the program (the command line, the desktop window) holding `connect.lock`.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace vurn_test {

class LockHolder {
 public:
  // Returns once the child holds the lock (held() false when it could not take it).
  explicit LockHolder(const std::filesystem::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      ::close(ready[0]);
      ::close(release[1]);
      // A second copy of the program shares none of this one's files: a copy of a descriptor this
      // process holds its lock through would keep that lock here and make the child wait on itself.
      close_all_but(ready[1], release[0]);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = '0';
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1) held_ = ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  // Lets go of the lock and waits for the child to end.
  void release() {
    if (release_fd_ >= 0) {
      (void)!::write(release_fd_, "x", 1);
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    held_ = false;
  }

 private:
  // Closes every descriptor above the standard three but `a` and `b` (async-signal-safe).
  static void close_all_but(int a, int b) {
    const unsigned lo = static_cast<unsigned>(a < b ? a : b), hi = static_cast<unsigned>(a < b ? b : a);
    if (lo > 3) ::close_range(3, lo - 1, 0);
    if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0u, 0);
  }

  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace vurn_test
