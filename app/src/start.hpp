#pragma once

// The program's entry after the command line is parsed: the data root fixed (`--root` made
// absolute and exported as TESSARYN_ROOT, so every child sees the same folder), logging, and one
// of three start modes: the desktop start (no subcommand), the service start (`run`) and every
// other command, which runs once on a runtime of its own and exits.
//
// What the desktop start does outside the control socket (installing the program, the user
// service, hosting the agent) comes through `StartHooks`, so its steps are tested with those
// faked and a scripted agent on the socket.

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/src/cli.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/telemetry/log_forward.hpp"

namespace tessaryn {

namespace vc = vurn_core;

// A start from a portable image on a computer where it is not installed yet.
struct FirstRun {
  std::filesystem::path image;
  bool root_created = false;  // the data root did not exist before this run
  // The root was there and proven a data folder of ours, with no session and no installed copy:
  // what an earlier first run left (one killed before its clean-up), which this one's may remove.
  bool left_over = false;
  friend bool operator==(const FirstRun&, const FirstRun&) = default;
};

class StartHooks {
 public:
  virtual ~StartHooks() = default;
  // Copies the portable image over the installed program and installs the user service.
  virtual vc::Result<void, vc::CoreError> install_self_copy(const std::filesystem::path& image,
                                                            const std::filesystem::path& root) = 0;
  // The data root the installed service runs when it is another than `root` (whose install then
  // leaves that service alone), and the copy of the image over the installed program with its
  // command on PATH but no service.
  virtual std::optional<std::filesystem::path> another_roots_service(const std::filesystem::path& root) {
    (void)root;
    return std::nullopt;
  }
  virtual vc::Result<void, vc::CoreError> install_program_copy(const std::filesystem::path& image,
                                                               const std::filesystem::path& root) {
    return install_self_copy(image, root);
  }
  // Lines the agent hosted next tells in a window once the desktop shows one.
  virtual void tell_when_shown(std::string lines) { (void)lines; }
  // Whether the running program is the installed copy of `root`.
  virtual bool running_installed_copy(const std::filesystem::path& root) = 0;
  // Whether the user unit file exists.
  virtual bool user_unit_installed() = 0;
  // systemctl --user start tessaryn.service.
  virtual vc::Result<void, vc::CoreError> start_user_service() = 0;
  // Hosts the agent in this process until its loop ends; the process's exit status.
  virtual int host_agent(const std::filesystem::path& root, std::optional<FirstRun> first_run) = 0;
  // `run`, once no other agent answers: the update's boot guard counts this start (it may hand the
  // process to the previous program). A start refused beside a running agent is never counted.
  virtual void count_service_start(const std::filesystem::path& root) { (void)root; }
};

// What the desktop start reads of its world.
struct DesktopStart {
  std::filesystem::path root;
  bool root_existed = false;
  std::optional<std::string> appimage;  // APPIMAGE, when set (also empty)
  std::ostream& out;
  std::ostream& err;
  vc::runtime::Clock& clock = vc::runtime::Clock::system();
};

inline constexpr std::chrono::seconds kOtherAgentWait{5};
inline constexpr std::chrono::seconds kStatusCallLimit{5};

// The desktop start's steps; the exit status.
int desktop_start(const DesktopStart& start, StartHooks& hooks);

// `run`: waits up to 5 s for another agent to go away, then counts the start for the update's
// boot guard and hosts the agent; the exit status. The
// refusal beside one that stays names the command as `settings` say the program was started.
int service_start(const std::filesystem::path& root, StartHooks& hooks, std::ostream& err,
                  const vc::facts::Settings& settings, vc::runtime::Clock& clock = vc::runtime::Clock::system());

// Exports the root: `--root` when given, else TESSARYN_ROOT when it is relative, made absolute
// (against the current folder) once, so that children started elsewhere see the same folder.
void export_root(const std::optional<std::filesystem::path>& root);

// The file sink for the agent's log, or the console with a warning when it cannot be opened; the
// agent's own events are also forwarded to Brennix (masked) and its warnings and errors noted as
// health problems, through the forwarder returned, which the agent is handed. It observes from
// here on, so that what goes wrong before the agent starts is among its problems.
std::shared_ptr<vc::telemetry::log_forward::LogForwarder> set_up_agent_logging(const std::filesystem::path& root);

// Every command but `run` and the desktop start prints its own words; its log lines go to the
// agent's log file of the data root (when the root's log folder exists and the root is proven a
// data folder of ours: a command never makes a root to log into, nor writes into a mistyped one),
// and to standard error instead with `--verbose` or TESSARYN_LOG set (never to
// standard output, which scripts read: `status --json`), with the filter of TESSARYN_LOG.
void set_up_command_logging(const std::filesystem::path& root, bool verbose);

// For an agent whose standard error was closed when it started (a self-update hands over so):
// its standard error appends to the agent's log, so that what its start says before the log
// file is set up (the boot guard, a setting that can't be taken, a failed start) is kept.
// Nothing changes when the log can't be opened.
void send_error_stream_to_log(const Cli& cli);

// Everything after the parse; the process's exit status.
int run_program(Cli cli);

}  // namespace tessaryn
