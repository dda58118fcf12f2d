// `tessaryn run` as a process for the daemon's process tests: how it is started, reached and
// ended (the declarations say what each does).

#include "tests/daemon/run_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "core/daemon/ipc/server.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/model_files.hpp"
#include "tests/daemon/agent_harness.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/raw_http.hpp"

namespace vurn_test {

namespace fs = std::filesystem;
namespace llm = vurn_core::engines::llm;

// The request asks for the connection to be closed, so the end of the answer is the end of the
// stream and no length has to be read. The wait is 2 s where the posts give 20, which keeps a poll
// such as the one in start_serving_agent short.
std::string http_get(std::uint16_t port, const std::string& path) {
  return raw_http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2);
}

// Path and body go out as given, without escaping. Content-Length counts the bytes of the body, so
// a body with multi-byte characters is still sent whole.
std::string http_post(std::uint16_t port, const std::string& path, const std::string& body) {
  return raw_http_exchange(port,
                           "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body,
                           20);
}

std::string http_transcribe(std::uint16_t port, const std::string& words) {
  // The length 16 is given because the literal holds zero bytes: 4 for RIFF, 4 for the size field,
  // 4 for WAVE and 4 for the "fmt " tag. Without it the string would end at the first zero, after
  // 5 bytes.
  const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + words;
  // The boundary is "b", so the part opens with --b and the form ends with --b--. The words must
  // not hold a line starting with --b, which would end the file part early.
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav + "\r\n--b--\r\n";
  return raw_http_exchange(port,
                           "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form,
                           20);
}

// Both are set before the fork, so the test reads them as soon as start_agent returns; a second
// start overwrites them. A port given as text or in the extra variables is not copied here.
std::uint16_t g_port = 0;
std::uint16_t g_backend = 0;

// Must run before start_agent on the same root. A failed assertion returns from this function
// only: the caller goes on unless it checks for the failure itself.
void install_engine(const fs::path& root, const std::string& swap_modes, const std::string& server_modes,
                    std::optional<vc::state::desired::DesiredState> desired) {
  install_fake_engine(llm::swap_program(root), swap_modes);
  install_fake_engine(llm::model_server_program(root), server_modes);
  // Both engine folders get the same two marker files. The build named ends in cpu, as does the
  // choice start_agent makes with TESSARYN_ENGINE_BUILD.
  for (const auto& folder : {llm::builds::llm_engine_dir(root), llm::builds::llama_build_dir(root)}) {
    put(folder / ".artifact-sha256", "00");
    put(folder / ".artifact-build", "linux-x64-cpu");
  }
  // Only an absent state gets the default pipeline. A state that is given but has no pipelines
  // stays empty, and then no model file is written.
  if (!desired) {
    desired.emplace();
    desired->pipelines.push_back({language_model("p1", "chat.gguf", "chat"), false, false});
  }
  for (const auto& entry : desired->pipelines) {
    const auto model = vc::models_dir(root) / entry.pipeline.model_name();
    put(model, "GGUF");
    ASSERT_TRUE(vc::lifecycle::model_files::write_size_marker(model));
  }
  ASSERT_TRUE(vc::state::desired::save_desired_state(*desired, root));
}

std::vector<pid_t> engine_pids(const fs::path& root) {
  auto out = fake_engine_pids(llm::swap_program(root));
  for (pid_t p : fake_engine_pids(llm::model_server_program(root))) out.push_back(p);
  return out;
}
// False for an empty list too, so a test that expects no engine left should first check that it
// found some.
bool any_alive(const std::vector<pid_t>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](pid_t p) { return process_alive(p); });
}

// Returns right after the fork, before the agent listens, so callers poll for an answer. The pid
// is the caller's to wait for, through wait_exit or a Reaper.
pid_t start_agent(const fs::path& root, std::uint16_t port, const char* port_text, int stderr_fd,
                  const ProgramEnv& extra, const std::vector<std::string>& launcher) {
  // Named to the agent before it starts: outside the ephemeral range, where no outgoing connection
  // takes them meanwhile; a serving port taken all the same is tried again within the waits.
  g_port = port != 0 ? port : free_port_run(1);
  g_backend = free_port_run(1);
  const std::string backend = std::to_string(g_backend);
  const std::string servers = std::to_string(free_port_run(kModelServerPorts));
  // The Claude gateway's port is looked at every round: one of its own, so that another agent
  // looking at the default one at the same moment does not make it look taken here.
  const std::string gateway = std::to_string(free_port_run(1));
  // A home of its own: the agent refreshes the user's service files at start.
  const std::string home = (root / "home").string(), config = (root / "home" / ".config").string(),
                    data = (root / "home" / ".local" / "share").string();
  // Only the child changes its environment and standard error; the test process keeps its own. If
  // exec fails the child leaves with 127 through _exit, so it never runs on into the tests or
  // their exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("TESSARYN_LLM_BACKEND_PORT", backend.c_str(), 1);
    ::setenv("TESSARYN_LLAMA_SERVER_BASE_PORT", servers.c_str(), 1);
    ::setenv("TESSARYN_CLAUDE_GATEWAY_PORT", gateway.c_str(), 1);
    ::setenv("TESSARYN_ARTIFACT_BASE", "http://127.0.0.1:9", 1);
    ::setenv("TESSARYN_ENGINE_BUILD", "cpu", 1);
    ::setenv("TESSARYN_SERVE_PORT", port_text ? port_text : std::to_string(g_port).c_str(), 1);
    ::setenv("TESSARYN_ROOT", root.c_str(), 1);
    ::setenv("TESSARYN_API_BASE", "http://127.0.0.1:9", 1);
    // Set last and with overwriting on, so an extra variable wins over any default above.
    for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
    if (!launcher.empty()) {
      std::vector<char*> argv;
      // Three more than the launcher's own words: the program's path, "run" and the closing null.
      // A launcher {"x", "ENOSYS"} thus becomes x ENOSYS <program> run.
      argv.reserve(launcher.size() + 3);
      for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(const_cast<char*>(vurn_test::built::tessaryn()));
      argv.push_back(const_cast<char*>("run"));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::execl(vurn_test::built::tessaryn(), vurn_test::built::tessaryn(), "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::vector<std::string> pidfd_refused(const char* error) { return {vurn_test::built::pidfd_refused(), error}; }

// Mode 2 is a filter; 0 is none and 1 is strict mode. The newlines on both sides make the whole
// line match, not a longer field name or number.
bool runs_filtered(pid_t pid) {
  return slurp("/proc/" + std::to_string(pid) + "/status").find("\nSeccomp:\t2\n") != std::string::npos;
}

// An error, or a reply of another kind than a status snapshot, counts as no answer. The call
// blocks on a runtime of its own, so the test needs none running.
bool answers(const fs::path& root) {
  rt::Runtime r{rt::RuntimeOptions{1, 0}};
  auto reply = rt::block_on(r, vc::daemon::ipc::call_control_socket(root, vc::status::ipc::Request{}));
  return reply && std::holds_alternative<vc::status::StatusSnapshot>(reply->value);
}

// The pid must be a child of this process that nobody has waited for yet. Afterwards it is reaped
// in both outcomes, so it must not be signalled or waited for again.
int wait_exit(pid_t pid) {
  int status = 0;
  // The shutdown's own bounds (10 s for the engines) plus room for a loaded machine.
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20))) {
    // An agent ended by SIGTERM (15) gives 143, one ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Cannot be mistaken for a real result, as those are never negative.
  return -1;
}

// The reaper holds the agent until both proxies have answered, so the failure path ends it without
// further code.
pid_t start_serving_agent(const fs::path& root, const std::string& server_modes,
                          std::optional<vc::state::desired::DesiredState> desired) {
  install_engine(root, "", server_modes, std::move(desired));
  const pid_t pid = start_agent(root);
  Reaper reaper{pid};
  // The serving proxy has to answer 200, while any bytes at all will do from the backend.
  if (pid > 0 && eventually([&] { return http_get(g_port, "/healthz").starts_with("HTTP/1.1 200"); }) &&
      eventually([&] { return !http_get(g_backend, "/health").empty(); })) {
    // Hands the agent to the caller; without this the reaper would kill it on return.
    reaper.pid = -1;
    return pid;
  }
  // The log is read while the agent still exists; the reaper ends it only as the function returns.
  ADD_FAILURE() << "the agent or its engine did not answer: " << slurp(vc::logs_dir(root) / "agent.log");
  return -1;
}

}  // namespace vurn_test
