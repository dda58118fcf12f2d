// Logs lines to a file through the agent's file sink, then ends as it is told, for the tests of
// what reaches the file when a process dies:
//
//   vurn_log_writer FILE (wait|abort) [info|warn TEXT]...
//
// It prints "logged" on standard output once the lines are logged; `wait` then sleeps until it
// is killed, `abort` ends the process with SIGABRT.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/foundation/log.hpp"

namespace vlog = vurn_core::log;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (!vlog::use_file(argv[1])) return 1;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "warn") == 0) {
      LOG_WARN("vurn_test::log_writer", argv[i + 1]);
    } else {
      LOG_INFO("vurn_test::log_writer", argv[i + 1]);
    }
  }
  std::printf("logged\n");
  std::fflush(stdout);
  if (std::strcmp(argv[2], "abort") == 0) std::abort();
  for (;;) ::pause();
}
