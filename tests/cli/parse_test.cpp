// The command-line grammar: one table of command lines and what each parses to (a Cli, or the
// exit code with the stream its text goes to), over the grammar's edge cases and the points
// where CLI11 2.1.2 left alone would accept what the grammar refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/cli.hpp"

namespace {

using namespace tessaryn;
using Args = std::vector<std::string>;

CliCommand cmd(auto value) { return CliCommand{std::move(value)}; }
Cli cli(auto value) { return Cli{cmd(std::move(value)), std::nullopt}; }
Cli models(std::optional<ModelsCommand> sub, bool json = false) {
  return cli(CliCommand::Models{std::move(sub), json});
}
ModelsCommand::Set set_context(ContextChoice c) { return ModelsCommand::Set{"m", c, std::nullopt, std::nullopt}; }

struct Accepted {
  Args args;
  Cli expected;
};

TEST(Grammar, AcceptedCommandLinesGiveTheirRecords) {
  CliCommand::Connect list;
  list.list = true;
  CliCommand::Connect claude_here;
  claude_here.tool = "claude";
  claude_here.project = ".";
  CliCommand::Connect empty_project;
  empty_project.tool = "codex";
  empty_project.project = "";
  CliCommand::Connect sized;
  sized.tool = "opencode";
  sized.context = 4294967295u;
  sized.model = "chat";
  sized.print = true;
  CliCommand::Disconnect all;
  all.all = true;
  SetupArgs fleet;
  fleet.fleet_key = "K";
  fleet.device_name = "N";
  SetupArgs recovery;
  recovery.registration_key = "R";
  recovery.device_id = "D";
  CliCommand::Register named;
  named.device_name = "N";
  Cli rooted = cli(CliCommand::Status{});
  rooted.root = "/tmp/x";
  Cli rooted_deep = models(ModelsCommand{ModelsCommand::List{}});
  rooted_deep.root = "rel";

  const std::vector<Accepted> table = {
      {{}, Cli{}},
      {{"status", "--root", "/tmp/x"}, rooted},
      {{"--root", "/tmp/x", "status"}, rooted},
      {{"--root=/tmp/x", "status"}, rooted},
      {{"models", "list", "--root", "rel"}, rooted_deep},
      {{"run"}, cli(CliCommand::Run{})},
      {{"serve", "m"}, cli(CliCommand::Serve{"m", false})},
      {{"serve", "m", "--stop"}, cli(CliCommand::Serve{"m", true})},
      // After "--" a word is a value, even one that looks like a flag with a value.
      {{"serve", "--", "--stop=1"}, cli(CliCommand::Serve{"--stop=1", false})},
      {{"status", "--json"}, cli(CliCommand::Status{true, std::nullopt})},
      // Paths are not text: any bytes but none.
      {{"status", "--diagnostics", "out\xff.txt"}, cli(CliCommand::Status{false, "out\xff.txt"})},
      {{"connect", "--list"}, cli(list)},
      {{"connect", "claude", "--project"}, cli(claude_here)},
      {{"connect", "codex", "--project", ""}, cli(empty_project)},
      {{"connect", "opencode", "--context", "4294967295", "--model", "chat", "--print"}, cli(sized)},
      {{"disconnect", "--all"}, cli(all)},
      {{"setup", "--fleet-key", "K", "--device-name", "N"}, cli(CliCommand::Setup{fleet})},
      {{"setup", "--registration-key", "R", "--device-id", "D"}, cli(CliCommand::Setup{recovery})},
      {{"register", "--name", "N"}, cli(named)},
      {{"register", "--device-name", "N"}, cli(named)},
      {{"models"}, models(std::nullopt)},
      {{"models", "--json"}, models(std::nullopt, true)},
      {{"models", "list", "--json"}, models(ModelsCommand{ModelsCommand::List{}}, true)},
      {{"models", "--json", "available"}, models(ModelsCommand{ModelsCommand::Available{}}, true)},
      {{"models", "deploy", "Qwen", "--wait"}, models(ModelsCommand{ModelsCommand::Deploy{"Qwen", true}})},
      {{"models", "serve", "m"}, models(ModelsCommand{ModelsCommand::Serve{"m", false, 600}})},
      {{"models", "serve", "m", "--wait", "--timeout", "30"}, models(ModelsCommand{ModelsCommand::Serve{"m", true, 30}})},
      {{"models", "serve", "m", "--wait", "--timeout", "+0"}, models(ModelsCommand{ModelsCommand::Serve{"m", true, 0}})},
      {{"models", "serve", "m", "--wait", "--timeout", "18446744073709551615"},
       models(ModelsCommand{ModelsCommand::Serve{"m", true, 18446744073709551615ull}})},
      {{"models", "stop", "m"}, models(ModelsCommand{ModelsCommand::Stop{"m"}})},
      {{"models", "remove", "m"}, models(ModelsCommand{ModelsCommand::Remove{"m"}})},
      {{"models", "set", "m"}, models(ModelsCommand{ModelsCommand::Set{"m", std::nullopt, std::nullopt, std::nullopt}})},
      {{"models", "set", "m", "--context", "32k"}, models(ModelsCommand{set_context(ContextChoice::of(32768))})},
      {{"models", "set", "m", "--context", "AUTO"}, models(ModelsCommand{set_context(ContextChoice::automatic())})},
      {{"models", "set", "m", "--context", "1024K"}, models(ModelsCommand{set_context(ContextChoice::of(1048576))})},
      {{"models", "set", "m", "--context", "1K"}, models(ModelsCommand{set_context(ContextChoice::of(1024))})},
      {{"models", "set", "m", "--context", "+32K"}, models(ModelsCommand{set_context(ContextChoice::of(32768))})},
      {{"models", "set", "m", "--context", " 32K\t"}, models(ModelsCommand{set_context(ContextChoice::of(32768))})},
      {{"models", "set", "m", "--keep-loaded", "off", "--fit-more-context", "on"},
       models(ModelsCommand{ModelsCommand::Set{"m", std::nullopt, OnOff::On, OnOff::Off}})},
      {{"finish-disconnects", "--after", "0"}, cli(CliCommand::FinishDisconnects{0})},
      {{"finish-disconnects"}, cli(CliCommand::FinishDisconnects{std::nullopt})},
      {{"service", "start"}, cli(CliCommand::Service{ServiceCommand::Start})},
      {{"service", "uninstall"}, cli(CliCommand::Service{ServiceCommand::Uninstall})},
      {{"reset", "--hard", "--artifacts"}, cli(CliCommand::Reset{true, true})},
      {{"uninstall", "--keep-registration"}, cli(CliCommand::Uninstall{true})},
      {{"update", "--check"}, cli(CliCommand::Update{true})},
  };
  for (const auto& c : table) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << line << "\n" << std::get<CliExit>(parsed).err;
    EXPECT_EQ(std::get<Cli>(parsed), c.expected) << line;
  }
}

struct Refused {
  Args args;
  int code;
  bool on_stdout;
  std::string shows;  // a piece of the printed text
};

TEST(Grammar, HelpVersionAndUsageErrorsEndWithTheirCodeAndStream) {
  const std::vector<Refused> table = {
      {{"--version"}, 0, true, "tessaryn 2.5.3\n"},
      {{"-V"}, 0, true, "tessaryn 2.5.3\n"},
      {{"--help"}, 0, true, "Tessaryn Vurn device agent"},
      {{"-h"}, 0, true, "Show agent status"},
      {{"help"}, 0, true, "Show agent status"},
      {{"help", "status"}, 0, true, "Write a diagnostics file"},
      {{"status", "--help"}, 0, true, "Write a diagnostics file"},
      {{"models", "help"}, 0, true, "What Brennix offers this device"},
      {{"models", "help", "set"}, 0, true, "--keep-loaded <KEEP_LOADED>"},
      {{"service", "help"}, 0, true, "install"},
      {{"connect", "--help"}, 0, true, "[PROJECT]"},
      // The options only some apps take name those apps.
      {{"connect", "--help"}, 0, true, "Context size to tell OpenCode (defaults"},
      {{"connect", "--help"}, 0, true, "OpenCode: use the project config"},
      {{"setup", "--help"}, 0, true, "--registration-key <KEY>"},
      {{"help", "nope"}, 2, false, "unrecognized subcommand 'nope'"},
      // Only the top level has --version.
      {{"status", "--version"}, 2, false, "--version"},
      {{"nope"}, 2, false, "nope"},
      {{"status", "models"}, 2, false, "unexpected argument 'models' found"},
      {{"models", "list", "--jsn"},
       2,
       false,
       "unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'"},
      {{"models", "set", "m", "--keep-loade", "on"}, 2, false, "tip: a similar argument exists: '--keep-loaded'"},
      {{"status", "--jsn=1"},
       2,
       false,
       "unexpected argument '--jsn=1' found\n\n  tip: a similar argument exists: '--json'"},
      {{"status", "-j"}, 2, false, "unexpected argument '-j' found\n\nUsage"},
      {{"status", "--root"}, 2, false, "a value is required for '--root <PATH>' but none was supplied"},
      {{"service"}, 2, false, "Manage the OS service"},
      {{"connect"}, 2, false, "<TOOL>"},
      {{"connect", "claude", "--list"}, 2, false, "the argument '--list' cannot be used with '[TOOL]'"},
      {{"connect", "--project", "claude"}, 2, false, "<TOOL>"},
      {{"connect", "chatgpt"},
       2,
       false,
       "invalid value 'chatgpt' for '[TOOL]'\n  [possible values: opencode, claude, codex]"},
      // A word a letter or two off names what was likely meant; hidden commands are never offered.
      {{"connect", "codx"},
       2,
       false,
       "[possible values: opencode, claude, codex]\n\n  tip: a similar value exists: 'codex'"},
      {{"conect", "codex"},
       2,
       false,
       "unrecognized subcommand 'conect'\n\n  tip: a similar subcommand exists: 'connect'"},
      {{"--verbose", "--root", "r", "modles", "list"}, 2, false, "tip: a similar subcommand exists: 'models'"},
      {{"models", "--json", "avialable"}, 2, false, "tip: a similar subcommand exists: 'available'"},
      {{"service", "unistall"}, 2, false, "tip: a similar subcommand exists: 'uninstall'"},
      {{"rn"}, 2, false, "unrecognized subcommand 'rn'\n\nUsage"},
      {{"connect", "claude", "codex"}, 2, false, "codex"},
      {{"disconnect"}, 2, false, "--all"},
      {{"disconnect", "--all", "claude"}, 2, false, "the argument '--all' cannot be used with '[TOOL]'"},
      {{"setup", "--token", "T"}, 2, false, "--token requires --registration-key"},
      {{"setup", "--registration-key", "R", "--token", "T", "--device-id", "D"},
       2,
       false,
       "the argument '--device-id <ID>' cannot be used with '--token <JWT>'"},
      {{"setup", "--fleet-key", "K", "--registration-key", "R"}, 2, false, "cannot be used with"},
      {{"register", "--fleet-key", "K", "--registration-key", "R"}, 2, false, "cannot be used with"},
      {{"register", "--name", "a", "--device-name", "b"}, 2, false, "cannot be used multiple times"},
      {{"models", "set"}, 2, false, "MODEL"},
      {{"models", "set", "m", "--keep-loaded", "yes"}, 2, false, "[possible values: on, off]"},
      {{"models", "set", "m", "--keep-loaded"}, 2, false, "--keep-loaded"},
      {{"models", "set", "m", "--context", "1023"}, 2, false, "1023 is outside 1K to 1024K"},
      {{"models", "set", "m", "--context", "1025K"}, 2, false, ": 1025K is outside 1K to 1024K"},
      {{"models", "set", "m", "--context", "32KB"}, 2, false, "not a context size: 32KB (try 32768, 32K or auto)"},
      {{"models", "set", "m", "--context", "K"}, 2, false, "not a context size: K "},
      {{"models", "set", "m", "--context", ""}, 2, false, "not a context size:  "},
      {{"models", "set", "m", "--context=-5"}, 2, false, "not a context size: -5 "},
      {{"models", "set", "m", "--context", "4194304K"}, 2, false, "not a context size: 4194304K"},
      {{"models", "serve", "m", "--timeout", "30"}, 2, false, "--timeout requires --wait"},
      {{"models", "--json", "list", "--json"}, 2, false, "'--json' cannot be used multiple times"},
      {{"finish-disconnects", "--after", "4294967296"}, 2, false, "--after <PID>"},
      // A flag takes no value, and no option may be repeated.
      {{"status", "--json=true"}, 2, false, "a flag takes no value"},
      {{"status", "--json="}, 2, false, "a flag takes no value"},
      {{"status", "--json=false"}, 2, false, "a flag takes no value"},
      {{"models", "deploy", "m", "--wait=1"}, 2, false, "a flag takes no value"},
      {{"status", "--json", "--json"}, 2, false, "--json"},
      {{"status", "--diagnostics", "a", "--diagnostics", "b"}, 2, false, "--diagnostics"},
      // Paths are never empty (a project folder aside).
      {{"status", "--diagnostics", ""}, 2, false, "--diagnostics <PATH>"},
      {{"status", "--diagnostics="}, 2, false, "--diagnostics"},
      {{"--root", "", "status"}, 2, false, "--root <PATH>"},
      {{"--root", "a", "status", "--root", "b"}, 2, false, "'--root <PATH>' cannot be used multiple times"},
      {{"status", "--root", "a", "--root", "b"}, 2, false, "--root"},
      {{"--root", "a", "models", "--root", "b", "list"}, 2, false, "cannot be used multiple times"},
      // Text values are UTF-8.
      {{"serve", "\xff"}, 2, false, "invalid UTF-8"},
      {{"connect", "claude", "--model", "a\xc3"}, 2, false, "invalid UTF-8"},
  };
  for (const auto& c : table) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto parsed = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << line;
    const auto& exit = std::get<CliExit>(parsed);
    EXPECT_EQ(exit.code, c.code) << line;
    const std::string& shown = c.on_stdout ? exit.out : exit.err;
    EXPECT_NE(shown.find(c.shows), std::string::npos) << line << "\n" << shown;
    EXPECT_TRUE((c.on_stdout ? exit.err : exit.out).empty()) << line;
  }
}

// Integers are decimal digits with one optional "+", then a range check; CLI11's own conversion
// would take each of these, at both widths.
TEST(Grammar, CountsAreDecimalOnly) {
  const std::vector<std::string> refused = {"0x10", "010x", " 5", "5 ", "-0", "-1", "", "+", "++1", "1e3",
                                            "18446744073709551616", "99999999999999999999"};
  for (const auto& v : refused) {
    for (const Args& args : {Args{"models", "serve", "m", "--wait", "--timeout", v}, Args{"connect", "claude", "--context", v},
                             Args{"finish-disconnects", "--after", v}}) {
      auto parsed = parse_args(args);
      ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << "[" << v << "] " << args[0];
      EXPECT_EQ(std::get<CliExit>(parsed).code, 2);
    }
  }
  // A leading zero is still decimal.
  auto parsed = parse_args({"connect", "claude", "--context", "010"});
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  EXPECT_EQ(std::get<CliCommand::Connect>(std::get<Cli>(parsed).command->value).context, 10u);
  for (const Args& args : {Args{"connect", "claude", "--context", "4294967296"}, Args{"finish-disconnects", "--after", "4294967296"}}) {
    EXPECT_EQ(std::get<CliExit>(parse_args(args)).code, 2) << args[0];
  }
  EXPECT_EQ(std::get<std::uint64_t>(parse_count("+42", 100)), 42u);
  EXPECT_EQ(std::get<std::uint64_t>(parse_count("100", 100)), 100u);
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_count("101", 100)));
}

TEST(Grammar, HelpHidesTheHiddenAndUsageErrorsPointAtHelp) {
  const std::string top = std::get<CliExit>(parse_args({"--help"})).out;
  for (const char* hidden : {"--root", "\n  run ", "finish-disconnects", "\n  serve "}) {
    EXPECT_EQ(top.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(top.find("\n  status "), std::string::npos);
  const std::string status = std::get<CliExit>(parse_args({"status", "--help"})).out;
  EXPECT_EQ(status.find("--root"), std::string::npos);
  const std::string register_help = std::get<CliExit>(parse_args({"register", "--help"})).out;
  EXPECT_EQ(register_help.find("--name "), std::string::npos);

  const auto refused = std::get<CliExit>(parse_args({"models", "set", "m", "--keep-loaded", "yes"}));
  EXPECT_EQ(refused.err.rfind("error: ", 0), 0u);
  EXPECT_NE(refused.err.find("Usage: tessaryn models set [OPTIONS] <MODEL>"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("For more information, try 'tessaryn models set --help'."), std::string::npos);
}

TEST(Grammar, ContextChoicesByTheirOwnConverter) {
  struct Case {
    std::string text;
    std::variant<ContextChoice, std::string> expected;
  };
  const std::vector<Case> table = {
      {"auto", ContextChoice::automatic()},
      {"\xe2\x80\x83" "AuTo\n", ContextChoice::automatic()},  // an em space before it
      {"1048576", ContextChoice::of(1048576)},
      {"1048577", std::string("1048577 is outside 1K to 1024K")},
      {"0k", std::string("0k is outside 1K to 1024K")},
      {"4294967295", std::string("4294967295 is outside 1K to 1024K")},
      {"4294967296", std::string("not a context size: 4294967296 (try 32768, 32K or auto)")},
      {"+", std::string("not a context size: + (try 32768, 32K or auto)")},
      {"+K", std::string("not a context size: +K (try 32768, 32K or auto)")},
      {"1 K", std::string("not a context size: 1 K (try 32768, 32K or auto)")},
      {"32kk", std::string("not a context size: 32kk (try 32768, 32K or auto)")},
  };
  for (const auto& c : table) EXPECT_EQ(parse_context_choice(c.text), c.expected) << c.text;
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_context_choice("\xff" "32K")));
}

}  // namespace

namespace {

// Every help screen fits an 80-column terminal: each option, argument and subcommand has its
// description beside its name (none pushed onto the next line by a long name, none left empty),
// folded onto lines of their own under the description column; `service` shows its subcommand as
// required.
TEST(Grammar, EveryHelpLineCarriesItsDescription) {
  const std::vector<Args> screens = {
      {"--help"}, {"setup", "--help"}, {"register", "--help"}, {"status", "--help"}, {"update", "--help"},
      {"models", "--help"}, {"models", "list", "--help"}, {"models", "available", "--help"},
      {"models", "deploy", "--help"}, {"models", "serve", "--help"}, {"models", "stop", "--help"},
      {"models", "remove", "--help"}, {"models", "set", "--help"}, {"connect", "--help"}, {"disconnect", "--help"},
      {"service", "--help"}, {"service", "install", "--help"}, {"service", "uninstall", "--help"},
      {"service", "start", "--help"}, {"service", "stop", "--help"}, {"reset", "--help"}, {"uninstall", "--help"},
  };
  for (const auto& args : screens) {
    const auto parsed = parse_args(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << args[0];
    const std::string help = std::get<CliExit>(parsed).out;
    std::size_t at = 0;
    std::size_t column = 0;  // where the last item's description began
    for (std::size_t end; (end = help.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = help.substr(at, end - at);
      EXPECT_LE(line.size(), kHelpWidth) << "`" << line << "` in `" << args[0] << " --help`:\n" << help;
      const std::size_t indent = line.find_first_not_of(' ');
      if (indent == std::string::npos || indent == 0) continue;  // blank, a heading or the usage
      if (indent > 2) {
        // The rest of the description above, under its first line.
        EXPECT_TRUE(column != 0 && indent == column)
            << "a description on a line of its own in `" << args[0] << " --help`:\n"
            << help;
        continue;
      }
      // A listed item: its name, then its description after a gap of two spaces or more.
      const std::size_t gap = line.find("  ", 2);
      column = gap == std::string::npos ? 0 : line.find_first_not_of(' ', gap);
      EXPECT_TRUE(gap != std::string::npos && column != std::string::npos)
          << "no description for `" << line << "` in `" << args[0] << " --help`:\n"
          << help;
      if (column == std::string::npos) column = 0;
    }
  }
  const std::string service = std::get<CliExit>(parse_args({"service", "--help"})).out;
  EXPECT_NE(service.find("Usage: tessaryn service [OPTIONS] SUBCOMMAND\n"), std::string::npos) << service;
  const std::string status = std::get<CliExit>(parse_args({"status", "--help"})).out;
  EXPECT_NE(status.find("--json "), std::string::npos) << status;
}

TEST(Grammar, VerboseIsAcceptedOnceAnywhere) {
  for (const Args& args : {Args{"--verbose", "status"}, Args{"status", "--verbose"}, Args{"models", "--verbose", "list"}}) {
    const auto parsed = parse_args(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << args[0] << " " << args[1];
    EXPECT_TRUE(std::get<Cli>(parsed).verbose);
  }
  EXPECT_FALSE(std::get<Cli>(parse_args({"status"})).verbose);
  for (const Args& args : {Args{"--verbose", "status", "--verbose"}, Args{"status", "--verbose=1"}}) {
    EXPECT_EQ(std::get<CliExit>(parse_args(args)).code, 2) << args.back();
  }
}

}  // namespace
