#pragma once

// The commands of `tessaryn` as CLI11 declares them: each command with the record a parse ending in
// it gives, built in place, and each option bound where it is declared to the field of that record
// it fills. The fills run after CLI11's parse (cli.cpp), for the command the parse ended in.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/src/cli.hpp"
#include "app/src/cli_help.hpp"

namespace tessaryn::cli_grammar {

// The version's flag: the version alone is answered before the grammar is built.
inline constexpr std::string_view kVersionShort = "-V";
inline constexpr std::string_view kVersionLong = "--version";
// The argument of `connect` and `disconnect`, whose check's refusal CLI11 puts after its name.
inline const std::string kToolArgument = "TOOL";

// A failure found after CLI11's own parse, reported the way its failures are.
struct Refusal {
  std::string message;
};

// Reads the parsed values of one option into the field it is bound to; refusals travel as Refusal.
using Fill = std::function<void()>;

// The options every command takes, which belong to the command line as a whole: each may be given
// once in all the commands the parse went through.
struct CommonOptions {
  CLI::Option* root = nullptr;
  CLI::Option* verbose = nullptr;
  CLI::Option* json = nullptr;  // `models` and its subcommands only
};

// The grammar, with each command's record and its options' fills.
struct Grammar {
  Grammar(std::size_t help_width, const std::vector<std::string>& args, bool terminal = false)
      : args(args), formatter(std::make_shared<cli_help::HelpFormatter>(help_width, terminal)) {}
  const std::vector<std::string>& args;  // as given, the first first
  CLI::App app{"Tessaryn Vurn device agent", "tessaryn"};
  std::shared_ptr<cli_help::HelpFormatter> formatter;
  std::vector<CLI::App*> commands;   // every command at every depth, the top level first
  std::set<std::string> flag_names;  // "--json", ... for the refusal of "--json=true"
  // What a parse that ends in a command gives, built in place as the command is declared (a map's
  // values stay where they are, so the fills hold on to their fields).
  std::map<const CLI::App*, CliCommand> records;
  std::map<const CLI::App*, std::vector<Fill>> fills;  // in the order the options were declared
  std::map<const CLI::App*, CommonOptions> common;
  CLI::App* models = nullptr;
  CLI::App* service = nullptr;
  std::set<const CLI::App*> help_commands;
  std::optional<std::string> help_topic;  // `help [COMMAND]`'s
  std::string run_command = "tessaryn";   // what the refusals' pointer to help names
};

// Declares every command of the grammar with its options and records into `g`, the help's column
// fitted to them.
void declare_commands(Grammar& g);

// "tessaryn" and the version.
std::string version_line();

// An option as refusals name it: "--after <PID>", "--json", "<MODEL>", "[TOOL]".
std::string shown(const CLI::Option* o);

// A path option's value; refused when empty (paths are any bytes but none).
std::optional<std::filesystem::path> path_value(const CLI::Option* o);

}  // namespace tessaryn::cli_grammar
