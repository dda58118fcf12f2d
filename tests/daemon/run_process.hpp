#pragma once

// `tessaryn run` as a process for the daemon's process tests: its start on a temporary root, with
// the stand-in engine installed when asked, HTTP to its ports, its control socket and its end.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/state/desired.hpp"
#include "tests/cli/program_run.hpp"

namespace vurn_test {

// A plain HTTP GET to 127.0.0.1:port: the whole answer, or empty when nothing answered.
std::string http_get(std::uint16_t port, const std::string& path);

// A POST with a JSON content type: the whole answer, empty when nothing answered within 20 s.
std::string http_post(std::uint16_t port, const std::string& path, const std::string& body);

// A WAV upload to the speech-to-text route at 127.0.0.1:port, `words` in its audio: the whole
// answer, empty when nothing answered within 20 s.
std::string http_transcribe(std::uint16_t port, const std::string& words);

// The serving port and the engine's backend port of the agent `start_agent` started last.
extern std::uint16_t g_port;
extern std::uint16_t g_backend;

// Ends an agent a failed test left running.
struct Reaper {
  pid_t pid = -1;
  ~Reaper() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The stand-in engine programs installed as the language-model engine's build (the store is never
// asked: its address answers nothing), with one served model that is on disk ("chat", from
// chat.gguf), or with the pipelines of `desired` with their models on disk.
void install_engine(const std::filesystem::path& root, const std::string& swap_modes,
                    const std::string& server_modes = "",
                    std::optional<vurn_core::state::desired::DesiredState> desired = std::nullopt);

// Every engine process that ran under `root`, and whether it still runs.
std::vector<pid_t> engine_pids(const std::filesystem::path& root);
bool any_alive(const std::vector<pid_t>& pids);

// `tessaryn run` on `port` (0: a free one), or on the text `port_text` when given; its standard
// error into `stderr_fd` when given; the variables `extra` on top; started by `launcher` when
// given (its program and arguments, the program's path and "run" after them).
pid_t start_agent(const std::filesystem::path& root, std::uint16_t port = 0, const char* port_text = nullptr,
                  int stderr_fd = -1, const ProgramEnv& extra = {}, const std::vector<std::string>& launcher = {});

// The launcher (for start_agent) that runs the agent, and so its engines, where pidfd_open fails
// with `error` ("ENOSYS", as before Linux 5.3, or "EPERM", as under some containers' seccomp
// profiles): a seccomp filter of its own.
std::vector<std::string> pidfd_refused(const char* error);

// Whether the process runs under a seccomp filter (as pidfd_refused's launcher leaves it).
bool runs_filtered(pid_t pid);

// Whether the agent on `root` answers a status request on its control socket.
bool answers(const std::filesystem::path& root);

// The agent's exit code (128 + the signal that ended it), or -1 after 20 s, with the agent killed.
int wait_exit(pid_t pid);

// `tessaryn run` with the stand-in engine installed (its model server in `server_modes`), once its
// serving proxy and its model-swapping proxy answer (anything, even 401 without its key); -1,
// with the agent ended, when they do not.
pid_t start_serving_agent(const std::filesystem::path& root, const std::string& server_modes = "",
                          std::optional<vurn_core::state::desired::DesiredState> desired = std::nullopt);

}  // namespace vurn_test
