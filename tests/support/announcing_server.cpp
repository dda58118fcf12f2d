/*
 * Starts a server with the write end of a pipe, blocks until it has written a line or closed that
 * end, and stops it on destruction. The parent closes its own copy of the write end, because
 * otherwise a server that dies silently would leave the read waiting for good.
 */
#include "tests/support/announcing_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vurn_test {

AnnouncingServer::AnnouncingServer(const std::function<std::vector<std::string>(int fd)>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::vector<std::string> words = args(fds[1]);
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  // The line comes once the server accepts clients.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (!line.empty()) line_ = std::move(line);
}

AnnouncingServer::~AnnouncingServer() {
  // Without a child pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace vurn_test
