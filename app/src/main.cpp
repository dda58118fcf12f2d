// The `tessaryn` executable: the desktop application's start, the user service's agent (`run`)
// and the command line. The command line is parsed before anything else happens: help, the
// version and usage errors end the process there, before logging, the data root or a runtime.

#include "app/src/cli.hpp"
#include "app/src/start.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/small_blocks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

int main(int argc, char** argv) {
  // A self-update starts the new program with its standard descriptors closed.
  const bool error_stream_closed = ::fcntl(STDERR_FILENO, F_GETFD) == -1 && errno == EBADF;
  vurn_core::open_closed_standard_descriptors();
  // What the agent's large request values took goes back to the system once they are freed.
  vurn_core::fix_allocator_thresholds();
  tessaryn::Cli cli = tessaryn::parse_command_line(argc, argv);
  // The agent serves many connections at once: it starts again with the allocator's deeper
  // per-thread cache, before its start is counted or anything else of it runs.
  if (cli.command && std::holds_alternative<tessaryn::CliCommand::Run>(cli.command->value)) {
    if (error_stream_closed) tessaryn::send_error_stream_to_log(cli);
    vurn_core::start_with_deeper_malloc_cache(argv);
    // Its workers take and give back the same small blocks all the time: each keeps its own.
    vurn_core::keep_small_blocks();
  }
  // A connect or disconnect of a large app file holds its texts a step at a time.
  if (cli.command && (std::holds_alternative<tessaryn::CliCommand::Connect>(cli.command->value) ||
                      std::holds_alternative<tessaryn::CliCommand::Disconnect>(cli.command->value)))
    vurn_core::map_large_blocks_apart();
  return tessaryn::run_program(std::move(cli));
}
