#pragma once

// Sidecars: the engine programs the agent runs as child processes (the model-swapping proxy, the
// speech-to-text server). This module starts one, points its output at a log file, asks it to
// reload, tests whether it has exited, and stops it: SIGTERM, a grace time of 5 s, then SIGSTOP and
// SIGKILL for every process it started (also those that left its process group) and its group.

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vurn_core::engines::sidecar {

// Below this much free space on the data directory's file system a sidecar's output is discarded.
inline constexpr std::uint64_t kMinFreeForLogs = 524'288'000;  // 500 MiB
// A log file larger than this is moved to "<name>.1" before it is appended to.
inline constexpr std::uint64_t kRotateAbove = 10'485'760;  // 10 MiB
// How long a stopped sidecar may take to exit after SIGTERM.
inline constexpr std::chrono::seconds kStopGrace{5};

struct Sidecar {
  explicit Sidecar(const char* engine_name) : name(engine_name) {}

  std::optional<runtime::Child> child;
  const char* name;                        // "llm", "stt": the field `engine` of the log records
  std::optional<std::string> started_with;  // kept by the engines; never touched here
};

// Points the command's standard output and error at `log` (rotating it first when it has grown
// past 10 MiB), or at the null device when `free_space` (the last measurement of the data
// directory's file system; none before the first) is below 500 MiB. When the file cannot be opened
// the command is left as it was. Never fails.
void open_sidecar_log(runtime::ChildCommand& command, const std::filesystem::path& log,
                      std::optional<std::uint64_t> free_space);

// Stops the current child (all of stop_sidecar), then starts the command as the new child, in a
// process group of its own, killed if its handle is ever dropped, and sent SIGTERM when the agent
// ends however it ends (a parent-death signal that comes with the process).
boost::asio::awaitable<Result<void, CoreError>> start_sidecar(Sidecar& sidecar, runtime::ChildCommand command,
                                                              runtime::Clock& clock);

// Sends SIGHUP to the child alone; true when it was delivered.
bool reload_sidecar(Sidecar& sidecar);

// True when there is no child, it has exited, or its state cannot be read. Never blocks.
bool sidecar_exited(Sidecar& sidecar);

// Ends the child and leaves the sidecar without one. Never fails. The grace time runs on `clock`.
boost::asio::awaitable<void> stop_sidecar(Sidecar& sidecar, runtime::Clock& clock);

}  // namespace vurn_core::engines::sidecar
