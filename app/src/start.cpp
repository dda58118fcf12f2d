#include "app/src/start.hpp"
#include "app/src/terminal_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "app/src/keep_listeners.hpp"
#include "app/src/runner.hpp"
#include "app/src/ui/desktop_app.hpp"
#include "app/src/uninstall.hpp"
#include "core/daemon/channels.hpp"
#include "core/daemon/guard.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/normal_path.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/foundation/version.hpp"
#include "core/http/hand_over.hpp"
#include "core/platform/data_folder.hpp"
#include "core/platform/first_run.hpp"
#include "core/platform/listener_keeper.hpp"
#include "core/platform/programs.hpp"
#include "core/platform/service.hpp"
#include "core/platform/update.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "core/telemetry/log_forward.hpp"

namespace tessaryn {

namespace fs = std::filesystem;
namespace daemon = vc::daemon;
namespace rt = vc::runtime;
namespace keeper = vc::platform::listener_keeper;

namespace {

constexpr const char* kTarget = "tessaryn";

// Runs one presence check to its end on a runtime of its own, dropped again before the agent
// builds its own.
template <class F>
auto on_short_runtime(F make_task) -> decltype(rt::block_on(std::declval<rt::Runtime&>(), make_task())) {
  rt::Runtime runtime;
  return rt::block_on(runtime, make_task());
}

// The empty marker, created or truncated (0666 before the umask).
bool write_marker(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void note_still_running(std::ostream& err) {
  err << "warning: " << daemon::kStillRunningAfterShutdown << '\n';
}

int host_agent_here(const DesktopStart& s, StartHooks& hooks, std::optional<FirstRun> first_run) {
  return hooks.host_agent(s.root, std::move(first_run));
}

}  // namespace

int desktop_start(const DesktopStart& s, StartHooks& hooks) {
  // An unreadable session counts as none.
  auto session = vc::state::session::load_session(s.root);
  const bool session_present = session && session->has_value();

  if (s.appimage) {
    const fs::path image = *s.appimage;
    const fs::path installed = vc::root_binary_path(s.root);
    // The installed copy however the root is spelled ("/a/root/", "/a/x/../root").
    if (!vc::same_normal_path(image, installed)) {
      std::error_code ec;
      const bool copy_exists = fs::exists(installed, ec);
      if (!copy_exists && !session_present) {
        // A first run: a running agent (started some other way) takes over; else set up here.
        if (on_short_runtime([&] { return daemon::show_running_instance(s.root, s.clock); })) return 0;
        const bool left_over = s.root_existed && vc::platform::data_folder::holds_our_files(s.root);
        return host_agent_here(s, hooks, FirstRun{image, !s.root_existed, left_over});
      }
      if (copy_exists) {
        const auto stopped = on_short_runtime([&] { return daemon::stop_agent_before_install(s.root, s.clock); });
        if (stopped == daemon::StopOutcome::StillRunning) note_still_running(s.err);
      } else if (on_short_runtime([&] { return daemon::agent_is_running(s.root, s.clock); })) {
        return 0;
      }
      // Another root's service stays that root's: this one is installed without one and runs here.
      const auto other_service = hooks.another_roots_service(s.root);
      auto copied =
          other_service ? hooks.install_program_copy(image, s.root) : hooks.install_self_copy(image, s.root);
      if (!copied) {
        // The system's failure in words (a full disk, a folder it may not write), the exact text
        // after them.
        if (auto words = system_error_words(copied.error())) {
          s.err << "error: " << *words << "\ndetails: " << copied.error().text() << '\n';
        } else {
          s.err << "error: " << copied.error().text() << '\n';
        }
        return kErrorExit;
      }
      if (other_service) {
        const std::string words = "note: " + ui::runs_without_service_words(s.root, *other_service);
        s.err << words << std::flush;
        hooks.tell_when_shown(words);
        return host_agent_here(s, hooks, std::nullopt);
      }
      s.out << vc::kProductName << " installed and starting.\n";
      return 0;
    }
  }

  if (on_short_runtime([&] { return daemon::show_running_instance(s.root, s.clock); })) return 0;

  // The installed copy with its unit hands over to the service, which opens the preferences
  // window when it finds the marker; a unit of another data folder's runs that one, not this.
  if (hooks.running_installed_copy(s.root) && hooks.user_unit_installed() &&
      !hooks.another_roots_service(s.root) && write_marker(vc::open_preferences_marker_path(s.root))) {
    auto started = hooks.start_user_service();
    if (started) return 0;
    LOG_WARN(kTarget, "agent not started through its unit; running here", {"error", started.error()});
  }
  return host_agent_here(s, hooks, std::nullopt);
}

int service_start(const fs::path& root, StartHooks& hooks, std::ostream& err, const vc::facts::Settings& settings,
                  rt::Clock& clock) {
  auto waited = on_short_runtime(
      [&] { return daemon::wait_for_other_agent_exit(root, kOtherAgentWait, kStatusCallLimit, clock, settings); });

  if (!waited) {
    err << "error: " << waited.error().text() << '\n';
    return kErrorExit;
  }
  hooks.count_service_start(root);
  return hooks.host_agent(root, std::nullopt);
}

void export_root(const std::optional<fs::path>& root) {
  fs::path chosen;
  if (root) {
    chosen = *root;
  } else if (const char* env = std::getenv("TESSARYN_ROOT"); env && *env) {
    chosen = env;
    if (chosen.is_absolute()) return;
  } else {
    return;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(chosen, ec);
  if (ec) absolute = chosen;
  ::setenv("TESSARYN_ROOT", absolute.c_str(), 1);
}

void set_up_command_logging(const fs::path& root, bool verbose) {
  if (!vc::log::set_filter(vc::log::filter_from_environment())) vc::log::set_filter("info");
  const char* asked = std::getenv(vc::log::kFilterVariable);
  if (verbose || (asked && *asked)) {
    vc::log::use_console(vc::log::ConsoleStream::Stderr);
    return;
  }
  // Only into a data folder known to be ours: a mistyped root with a `logs` folder of its own
  // gets nothing written into it, not even an empty agent.log.
  std::error_code ec;
  if (fs::is_directory(vc::logs_dir(root), ec) && vc::platform::data_folder::holds_our_files(root) &&
      vc::log::use_file(vc::logs_dir(root) / "agent.log"))
    return;
  // Nowhere to keep them: a line on the terminal would sit among the command's own words.
  vc::log::set_filter("off");
}

void send_error_stream_to_log(const Cli& cli) {
  export_root(cli.root);
  const fs::path log = vc::logs_dir(vc::data_root()) / "agent.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  if (fd != STDERR_FILENO) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
}

std::shared_ptr<vc::telemetry::log_forward::LogForwarder> set_up_agent_logging(const fs::path& root) {
  if (!vc::log::set_filter(vc::log::filter_from_environment())) vc::log::set_filter("info");
  auto forwarder = std::make_shared<vc::telemetry::log_forward::LogForwarder>(rt::Clock::system());
  // Only the agent's own lines are forwarded (is_own_log_target): no record is made of the others.
  vc::log::set_observer(vc::telemetry::log_forward::log_forwarding_observer(forwarder),
                        &vc::telemetry::log_forward::is_own_log_target);
  // The data folders first, with their modes: the log folder is owner-only, like its file. A
  // failure here is the agent's to report once it starts; the log then goes to the console.
  (void)vc::ensure_data_layout(root);
  auto file = vc::log::use_file(vc::logs_dir(root) / "agent.log");
  if (!file) {
    vc::log::use_console();
    LOG_WARN(kTarget, "agent.log can't be opened; logging to the console only", {"error", file.error()});
  }
  return forwarder;
}

namespace {

// After a first run on what an earlier one left: still no session and no installed program, so
// nothing of it is the person's: what the agent made goes, anything else stays (and so the root).
void remove_left_over_root(const fs::path& root) {
  auto session = vc::state::session::load_session(root);
  if (!session || session->has_value() || vc::platform::data_folder::is_installed_program(root)) return;
  LOG_INFO(kTarget, "removing what an earlier setup left", {"root", root});
  std::ostringstream warnings;
  if (!remove_data_root(root, warnings, [](vc::runtime::Duration d) { std::this_thread::sleep_for(d); })) {
    LOG_INFO(kTarget, "what an earlier setup left stays in part", {"why", warnings.str()});
  }
}

// The hooks of this computer: the user's folders as this process found them, and its programs.
class SystemStartHooks final : public StartHooks {
 public:
  SystemStartHooks() : dirs_(vc::UserDirs::from_environment()), programs_(vc::platform::system_programs()) {}

  vc::Result<void, vc::CoreError> install_self_copy(const fs::path& image, const fs::path& root) override {
    vc::platform::first_run::PlatformHooks hooks(dirs_, programs_);
    return vc::platform::first_run::install_self_copy(image, root, false, hooks, rt::Clock::system());
  }
  std::optional<fs::path> another_roots_service(const fs::path& root) override {
    return vc::platform::service::another_roots_service(dirs_, root);
  }
  vc::Result<void, vc::CoreError> install_program_copy(const fs::path& image, const fs::path& root) override {
    vc::platform::first_run::PlatformHooks hooks(dirs_, programs_);
    vc::platform::first_run::WithoutServiceHooks only_program(hooks);
    return vc::platform::first_run::install_self_copy(image, root, false, only_program, rt::Clock::system());
  }
  void tell_when_shown(std::string lines) override { notice_ = std::move(lines); }
  bool running_installed_copy(const fs::path& root) override { return vc::is_installed_copy(root); }
  bool user_unit_installed() override { return vc::platform::service::user_unit_installed(dirs_); }
  vc::Result<void, vc::CoreError> start_user_service() override {
    return vc::platform::service::run_systemctl_user(programs_,
                                                     {"start", std::string(vc::platform::service::kUnitName)});
  }
  void count_service_start(const fs::path& root) override {
    // Before anything else of the agent can fail: a program that dies in its own start-up is then
    // still rolled back on its fourth start.
    // A roll-back hands the listening sockets this start was handed on to the restored program.
    if (auto guarded = vc::platform::update::run_update_boot_guard(
            root, vc::agent_version(),
            vc::platform::service::exec_installed_handing_over(hand_over, rt::Clock::system()));
        !guarded) {
      LOG_WARN(kTarget, "update boot guard failed", {"error", guarded.error()});
    }
    update_guard_done = true;
  }
  int host_agent(const fs::path& root, std::optional<FirstRun> first_run) override {
    std::optional<ui::FirstRunImage> image;
    if (first_run) image = ui::FirstRunImage{first_run->image, first_run->root_created, first_run->left_over};
    ui::UiStart start;
    start.root = root;
    start.dirs = dirs_;
    start.first_run = std::move(image);
    start.log_forwarder = log_forwarder;
    start.update_guard_done = update_guard_done;
    start.settings = settings;
    start.environment = environment;
    start.hand_over = hand_over;
    start.notice = std::exchange(notice_, std::nullopt);
    const int code = ui::run_ui(start);
    if (first_run && first_run->left_over) remove_left_over_root(root);
    return code;
  }

  // The process's log forwarding, set up before the agent starts; the agent it hosts is handed it.
  std::shared_ptr<vc::telemetry::log_forward::LogForwarder> log_forwarder;
  // Whether this start was counted by the update's boot guard already (the service's `run`).
  bool update_guard_done = false;
  // The settings as the program's start read them, which the agent it hosts is handed.
  std::optional<vc::facts::Settings> settings;
  // What this start wrote into the environment for the desktop shell.
  ui::DesktopEnvironment environment;
  // The listening sockets the program's last copy handed over (the service's `run` after an
  // update's restart), which the agent it hosts adopts.
  std::shared_ptr<vc::http::ListenerHandOver> hand_over;

 private:
  vc::UserDirs dirs_;
  vc::platform::Programs& programs_;
  // Lines the hosted agent tells in a window once one can be shown.
  std::optional<std::string> notice_;
};

// The service's failure handler, run from the previous program's place: exit 0 once an update was
// rolled back (the unit then starts the service again), 1 when there was none to roll back or the
// roll-back failed, so that the service stays failed rather than being started again without end.
int roll_back_command(const fs::path& root, std::ostream& err) {
  auto rolled = vc::platform::update::roll_back_after_failed_starts(root);
  if (!rolled) {
    LOG_ERROR(kTarget, "roll-back after failed starts failed", {"error", rolled.error()});
    err << "error: the update couldn't be rolled back: " << rolled.error().text() << '\n';
    return kErrorExit;
  }
  if (!*rolled) {
    LOG_ERROR(kTarget, "the service kept failing to start and no update is there to roll back; it stays stopped");
    err << "error: " << vc::kProductName
        << " kept failing to start and there is no update to roll back, so it stays stopped; the lines "
           "before this one in the log say why it failed\n";
    return kErrorExit;
  }
  LOG_INFO(kTarget, "update rolled back after failed starts; the service starts this program again");
  return 0;
}

// Every setting read once, after logging is set up so that a bad value is logged where this
// start's lines go; each value that can't be taken is told on standard error, with what is used
// instead.
vc::facts::Settings read_settings_at_start(std::ostream& err) {
  auto settings = vc::facts::read_settings();
  for (const auto& problem : settings.problems) err << problem << '\n';
  return settings;
}

int run_command(CliCommand command, const fs::path& root, bool verbose) {
  set_up_command_logging(root, verbose);
  // What a command prints reaches the terminal without a control sequence from outside text.
  TerminalStream out(std::cout);
  TerminalStream err(std::cerr);
  CliContext ctx{root, out, err};
  ctx.settings = read_settings_at_start(err);
  ctx.dirs = vc::UserDirs::from_environment();
  ctx.verbose = verbose;
  rt::Runtime runtime;
  auto result = rt::block_on(runtime, run_cli_command(std::move(command), ctx));
  const auto lost = unwritten_output_line();
  int code = exit_status(result, err, verbose, ctx.settings.api_base, ctx.root);
  // Output that never arrived (a full disk under a redirection) is no success.
  if (lost && code == 0) {
    err << *lost << '\n';
    code = kErrorExit;
  }
  vc::log::flush();
  return code;
}

// The listening sockets the program's last copy handed over, named in the variable, which is
// read once and removed, so that no program this one starts is told of them. Only the service's
// agent (`run`) adopts them; any other start closes them with its end.
std::shared_ptr<vc::http::ListenerHandOver> take_handed_listeners() {
  const char* named = std::getenv(vc::http::kHandedListenersVariable);
  const std::vector<int> fds = vc::http::parse_handed_listeners(named ? named : "");
  ::unsetenv(vc::http::kHandedListenersVariable);
  // Only a listener of the agent's own: one of this network namespace, made by this account.
  auto hand_over =
      std::make_shared<vc::http::ListenerHandOver>(fds, [](int fd, const boost::asio::ip::tcp::endpoint& at) {
        return vc::facts::own_account_listener(fd, at.port());
      });
  // Where it says it serves on them, to the keeper that holds them meanwhile.
  const char* note = std::getenv(keeper::kHandOverNoteVariable);
  if (const auto notes = vc::http::parse_handed_listeners(note ? note : ""); notes.size() == 1)
    hand_over->keep_note(notes.front());
  ::unsetenv(keeper::kHandOverNoteVariable);
  return hand_over;
}

}  // namespace

int run_program(Cli cli) {
  auto handed = take_handed_listeners();
  try {
    export_root(cli.root);
    const fs::path root = vc::data_root();
    const bool service_run = cli.command && std::holds_alternative<CliCommand::Run>(cli.command->value);
    // The agent, as the commands, neither reads nor writes another account's data folder (`sudo`
    // keeping a person's HOME would leave files there that account can't change): it says why
    // before it writes anything, even its start count.
    if (service_run || !cli.command) {
      if (auto refused = foreign_data_root_error(root, false)) {
        std::cerr << "error: " << terminal_text(refused->text()) << '\n';
        return kErrorExit;
      }
    }
    std::error_code ec;
    const bool root_existed = fs::symlink_status(root, ec).type() != fs::file_type::not_found && !ec;
    SystemStartHooks hooks;
    // The environment the desktop shell reads, while this is the process's only thread.
    if (service_run || !cli.command) hooks.environment = ui::prepare_desktop_environment();
    if (!cli.command) {
      hooks.log_forwarder = set_up_agent_logging(root);
      hooks.settings = read_settings_at_start(std::cerr);
      std::optional<std::string> appimage;
      if (const char* image = std::getenv("APPIMAGE")) appimage = image;
      return desktop_start(DesktopStart{root, root_existed, std::move(appimage), std::cout, std::cerr}, hooks);
    }
    if (service_run) {
      hooks.hand_over = std::move(handed);
      hooks.log_forwarder = set_up_agent_logging(root);
      hooks.settings = read_settings_at_start(std::cerr);
      // A development run's terminal shows the agent's own lines as they are logged.
      if (hooks.settings->dev_run) vc::log::mirror_file_to_stderr();
      // The update's boot guard counts this start once no other agent answers (count_service_start).
      return service_start(root, hooks, std::cerr, *hooks.settings);
    }
    // The keeper leaves its starter at once, before any thread of this process starts.
    if (std::holds_alternative<CliCommand::KeepListeners>(cli.command->value)) detach_listener_keeper();
    if (std::holds_alternative<CliCommand::TakesListeners>(cli.command->value)) {
      std::cout << vc::platform::service::kTakesListenersAnswer << '\n' << std::flush;
      return 0;
    }
    if (std::holds_alternative<CliCommand::RollBack>(cli.command->value)) {
      // Decided before its log is set up, which makes the data folders: a mistyped root is
      // refused with nothing written into it.
      if (auto ours = check_data_root(root, vc::UserDirs::from_environment(), RootUse::Change); !ours) {
        std::cerr << "error: " << ours.error().text() << '\n';
        return kErrorExit;
      }
      (void)set_up_agent_logging(root);
      return roll_back_command(root, std::cerr);
    }
    return run_command(std::move(*cli.command), root, cli.verbose);
  } catch (const std::system_error& e) {
    // A runtime that could not be built (no threads to be had).
    std::cerr << "error: io: " << e.code().message() << '\n';
    return kErrorExit;
  }
}

}  // namespace tessaryn
