#pragma once

// The command-line grammar of `tessaryn`: a top level with the hidden `--root`, fourteen
// subcommands (`run`, `serve`, `finish-disconnects` and `roll-back` hidden), and `models` and `service` with
// subcommands of their own. `parse_args` turns the arguments into a `Cli`, or into the exit that
// help, the version and usage errors end with; it prints nothing and touches nothing, so it runs
// before logging, the data root or a runtime exist.
//
// The matching is CLI11's; what its 2.1.2 release gets wrong for this grammar is done here after
// its parse: integers are decimal digits with one optional "+" (no "0x10", "010", " 5" or "-1"),
// a flag takes no value ("--json=true", "--json=" are refused), every option may be given once
// in the whole command line (`--root` and `models`' `--json` are declared on every command they
// are accepted on, rather than through fall-through, which would let `status --version` through),
// text values are UTF-8, paths are not empty, and a few relations the library cannot state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaryn {

struct SetupArgs {
  std::optional<std::string> registration_key;
  std::optional<std::string> token;
  std::optional<std::string> device_id;
  std::optional<std::string> fleet_key;
  std::optional<std::string> device_name;
  friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
};

enum class OnOff { On, Off };

// `models set --context`: "auto", or a token count from 1024 to 1048576.
struct ContextChoice {
  std::optional<std::uint32_t> tokens;  // none: auto
  static ContextChoice automatic() { return {}; }
  static ContextChoice of(std::uint32_t n) { return ContextChoice{n}; }
  friend bool operator==(const ContextChoice&, const ContextChoice&) = default;
};

inline constexpr std::uint64_t kDefaultServeWaitSecs = 600;

struct ModelsCommand {
  struct List {
    friend bool operator==(const List&, const List&) = default;
  };
  struct Available {
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Deploy {
    std::string model;
    bool wait = false;
    friend bool operator==(const Deploy&, const Deploy&) = default;
  };
  struct Serve {
    std::string model;
    bool wait = false;
    std::uint64_t timeout = kDefaultServeWaitSecs;
    friend bool operator==(const Serve&, const Serve&) = default;
  };
  struct Stop {
    std::string model;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Remove {
    std::string model;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Set {
    std::string model;
    std::optional<ContextChoice> context;
    std::optional<OnOff> fit_more_context;
    std::optional<OnOff> keep_loaded;
    friend bool operator==(const Set&, const Set&) = default;
  };
  std::variant<List, Available, Deploy, Serve, Stop, Remove, Set> value;
  friend bool operator==(const ModelsCommand&, const ModelsCommand&) = default;
};

enum class ServiceCommand { Install, Uninstall, Start, Stop };

struct CliCommand {
  struct Run {
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Setup {
    SetupArgs args;
    friend bool operator==(const Setup&, const Setup&) = default;
  };
  struct Register {
    std::optional<std::string> registration_key;
    std::optional<std::string> fleet_key;
    std::optional<std::string> device_name;
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct Status {
    bool json = false;
    std::optional<std::filesystem::path> diagnostics;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Update {
    bool check = false;
    friend bool operator==(const Update&, const Update&) = default;
  };
  struct Serve {
    std::string model;
    bool stop = false;
    friend bool operator==(const Serve&, const Serve&) = default;
  };
  struct Models {
    std::optional<ModelsCommand> command;  // none: list
    bool json = false;
    friend bool operator==(const Models&, const Models&) = default;
  };
  struct Connect {
    std::optional<std::string> tool;
    bool list = false;
    std::optional<std::string> model;
    std::optional<std::uint32_t> context;
    std::optional<std::filesystem::path> project;
    bool print = false;
    bool replace = false;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Disconnect {
    std::optional<std::string> tool;
    bool all = false;
    std::optional<std::filesystem::path> project;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct FinishDisconnects {
    std::optional<std::uint32_t> after;
    friend bool operator==(const FinishDisconnects&, const FinishDisconnects&) = default;
  };
  struct Service {
    ServiceCommand command = ServiceCommand::Install;
    friend bool operator==(const Service&, const Service&) = default;
  };
  struct Reset {
    bool hard = false;
    bool artifacts = false;
    friend bool operator==(const Reset&, const Reset&) = default;
  };
  struct Uninstall {
    bool keep_registration = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
  };
  // Run from the previous program's place by the service's failure handler.
  struct RollBack {
    friend bool operator==(const RollBack&, const RollBack&) = default;
  };
  // Asked of a staged program before the running one hands it the listening sockets.
  struct TakesListeners {
    friend bool operator==(const TakesListeners&, const TakesListeners&) = default;
  };
  // The keeper of the listening sockets an update's restart hands over, started by the running copy.
  struct KeepListeners {
    friend bool operator==(const KeepListeners&, const KeepListeners&) = default;
  };

  std::variant<Run, Setup, Register, Status, Update, Serve, Models, Connect, Disconnect, FinishDisconnects,
               Service, Reset, Uninstall, RollBack, TakesListeners, KeepListeners>
      value;
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

struct Cli {
  std::optional<CliCommand> command;  // none: the desktop start
  std::optional<std::filesystem::path> root;
  bool verbose = false;  // --verbose: the log lines on standard error too
  friend bool operator==(const Cli&, const Cli&) = default;
};

// How the process ends instead of running a command: help and the version (code 0, text for
// standard output) or a usage error (code 2, text for standard error).
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
  friend bool operator==(const CliExit&, const CliExit&) = default;
};

inline constexpr int kErrorExit = 1;
inline constexpr int kUsageExit = 2;

// The width help is laid out in where the terminal's is not known.
inline constexpr std::size_t kHelpWidth = 80;

// The arguments after the program's name; help is laid out within `help_width` columns, and a
// usage error points at the help of `run_command` (the program's name, or the command that runs it)
// and, shown on a terminal (`terminal`), is folded within those columns too.
std::variant<Cli, CliExit> parse_args(const std::vector<std::string>& args, std::size_t help_width = kHelpWidth,
                                      std::string_view run_command = "tessaryn", bool terminal = false);

// The width to lay help out in: the terminal's on standard output, else 80; from 30 to 100 (past
// that lines grow too long to read).
std::size_t help_width_here();

// parse_args over the process's arguments, help within help_width_here(); help, the version and
// usage errors are printed and end the process here.
Cli parse_command_line(int argc, char** argv);

// Standard output flushed; when it couldn't take everything written to it (a full disk, a device
// that refuses writes), the line that says so, for standard error. None when all of it was written.
std::optional<std::string> unwritten_output_line();

// --- value conversion ------------------------------------------------------------------------

// A decimal count: one optional leading "+", then digits only, at most `max`. The error is the
// reason shown after the option's name.
std::variant<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t max);

// `models set --context`, in order: valid UTF-8; Unicode white space trimmed; "auto" in any case;
// a trailing "K"/"k" multiplies by 1024; the rest one optional "+" and decimal digits within 32
// bits; the product within 32 bits and from 1024 to 1048576. Errors: "not a context size: {} (try
// 32768, 32K or auto)", "{} is outside 1K to 1024K", with the trimmed text.
std::variant<ContextChoice, std::string> parse_context_choice(std::string_view text);

// Exactly "on" or "off".
std::optional<OnOff> parse_on_off(std::string_view text);

}  // namespace tessaryn
