// The command line's parse (see cli.hpp): CLI11's over the grammar of cli_grammar.hpp, then what
// its 2.1.2 release leaves to the program, the fills of the command it ended in, and the value
// conversions.
#include "app/src/cli.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "app/src/cli_grammar.hpp"
#include "app/src/cli_help.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/host.hpp"

namespace tessaryn {

namespace {

using cli_grammar::Grammar;
using cli_grammar::kToolArgument;
using cli_grammar::kVersionLong;
using cli_grammar::kVersionShort;
using cli_grammar::Refusal;
using cli_grammar::shown;
using cli_help::help_of;
using cli_help::similar_tip;
using cli_help::usage_error;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The chain of commands the parse went through, the top level first.
std::vector<CLI::App*> parsed_chain(CLI::App& top) {
  std::vector<CLI::App*> chain{&top};
  for (;;) {
    auto subs = chain.back()->get_subcommands();
    if (subs.empty()) return chain;
    chain.push_back(subs.front());
  }
}

// A flag given a value: CLI11 takes "--json=true" and "--json=" as the flag itself. Every
// "--NAME=..." before a "--" is an option to CLI11, so after a successful parse such a word with
// a flag's name was taken as that flag.
std::optional<std::string> flag_given_a_value(const Grammar& g) {
  for (const auto& a : g.args) {
    if (a == "--") return std::nullopt;
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    const auto eq = a.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = a.substr(0, eq);
    if (g.flag_names.count(name)) return name;
  }
  return std::nullopt;
}

// A word that names no subcommand where one was expected ("conect"), found by following the
// arguments through the commands that take subcommands and no values of their own: the refusal
// that names it, with the subcommand it was likely meant to be. None when the words lead elsewhere.
std::optional<CliExit> unknown_subcommand(Grammar& g) {
  const std::string root = g.common.at(&g.app).root->get_name();
  std::vector<CLI::App*> chain{&g.app};
  for (std::size_t i = 0; i < g.args.size(); ++i) {
    const std::string& a = g.args[i];
    if (a == "--") return std::nullopt;
    if (a.starts_with("-")) {
      if (a == root) ++i;  // its value
      continue;
    }
    CLI::App* at = chain.back();
    std::vector<std::string> names;
    CLI::App* found = nullptr;
    for (CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == a) found = sub;
      // Hidden commands are accepted but never suggested.
      if (!sub->get_group().empty()) names.push_back(sub->get_name());
    }
    if (found) {
      chain.push_back(found);
      // Past a command with values of its own, words are its values.
      if (!found->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty())
        return std::nullopt;
      continue;
    }
    if (names.empty()) return std::nullopt;
    return usage_error(*g.formatter, g.run_command, chain,
                       fmt::format("unrecognized subcommand '{}'{}", a, similar_tip(a, names, "subcommand")));
  }
  return std::nullopt;
}

// The first word, in the order it was typed, that the parse found no place for; none when there
// is none.
std::optional<std::string> first_word_left(Grammar& g) {
  const std::vector<std::string> left = g.app.remaining(true);
  for (const std::string& a : g.args) {
    if (a == "--") break;
    if (std::find(left.begin(), left.end(), a) != left.end()) return a;
  }
  return std::nullopt;
}

// A word after "--" that the command has no place for: every such word is a value, and the
// command takes none (more). A word that names one of its options is told where it goes instead.
std::optional<CliExit> value_after_dashes(Grammar& g) {
  const std::vector<std::string> left = g.app.remaining(true);
  const auto dashes = std::find(g.args.begin(), g.args.end(), "--");
  if (dashes == g.args.end()) return std::nullopt;
  const auto word = std::find_if(dashes + 1, g.args.end(), [&](const std::string& a) {
    return std::find(left.begin(), left.end(), a) != left.end();
  });
  if (word == g.args.end()) return std::nullopt;
  const auto chain = parsed_chain(g.app);
  std::string tip;
  for (const CLI::Option* o : chain.back()->get_options()) {
    if (o->get_group().empty() || o->get_positional()) continue;
    for (const std::string& name : o->get_lnames()) {
      if (word->substr(0, word->find('=')) == "--" + name)
        tip = fmt::format("\n\n  tip: after '--' every word is a value, not an option; put '{}' before it",
                          "--" + name);
    }
  }
  std::string command;
  for (std::size_t i = 1; i < chain.size(); ++i) command += (command.empty() ? "" : " ") + chain[i]->get_name();
  return usage_error(
      *g.formatter, g.run_command, chain,
      fmt::format("unexpected value '{}' found after '--': `{}` takes no more values{}", *word, command, tip));
}

// A word the grammar has no place for (an option the command doesn't have, or a value it takes
// none of): the first such word as it was typed, with the option it was likely meant to be. None
// when the parse left no word over.
std::optional<CliExit> unexpected_argument(Grammar& g) {
  const std::optional<std::string> word = first_word_left(g);
  if (!word) return value_after_dashes(g);
  const auto chain = parsed_chain(g.app);
  std::string tip;
  if (word->starts_with("--")) {
    std::vector<std::string> names;
    for (const CLI::Option* o : chain.back()->get_options()) {
      // Hidden options are accepted but never suggested.
      if (o->get_group().empty()) continue;
      for (const std::string& name : o->get_lnames()) names.push_back("--" + name);
    }
    tip = similar_tip(word->substr(0, word->find('=')), names, "argument");
  }
  return usage_error(*g.formatter, g.run_command, chain,
                     fmt::format("unexpected argument '{}' found{}", *word, tip));
}

// The option or positional of the commands parsed that CLI11 names `name`; none when none is.
const CLI::Option* option_named(Grammar& g, const std::string& name) {
  const auto chain = parsed_chain(g.app);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (const CLI::Option* o = (*it)->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

// An option given without its value ("--root: 1 required <PATH> missing") or a flag given twice
// ("--json: At Most 1 required but received 2"), said as the other refusals say it: "a value is
// required for '--root <PATH>' but none was supplied", "the argument '--json' cannot be used
// multiple times". Any other mismatch keeps its own words.
std::string mismatch_message(Grammar& g, std::string what) {
  const auto colon = what.find(": ");
  if (colon == std::string::npos) return what;
  const bool missing = what.ends_with(" missing");
  const bool repeated = what.compare(colon + 2, 8, "At Most ") == 0;
  const CLI::Option* o = missing || repeated ? option_named(g, what.substr(0, colon)) : nullptr;
  if (!o) return what;
  if (repeated) return fmt::format("the argument '{}' cannot be used multiple times", shown(o));
  return fmt::format("a value is required for '{}' but none was supplied", shown(o));
}

// A required positional not given ("MODEL is required"), said as the commands with a choice say
// it: "the following required argument was not provided: <MODEL>". Any other requirement keeps
// its own words.
std::string requirement_message(Grammar& g, std::string what) {
  constexpr std::string_view kRequired = " is required";
  if (!what.ends_with(kRequired)) return what;
  const CLI::Option* o = option_named(g, what.substr(0, what.size() - kRequired.size()));
  if (!o || o->nonpositional()) return what;
  return "the following required argument was not provided: " + shown(o);
}

// Two arguments given together that exclude each other ("TOOL excludes --list"), said as the
// other refusals say it: "the argument '--list' cannot be used with '[TOOL]'".
std::string exclusion_message(Grammar& g, const std::string& what) {
  constexpr std::string_view kExcludes = " excludes ";
  const auto at = what.find(kExcludes);
  if (at == std::string::npos) return what;
  const CLI::Option* given = option_named(g, what.substr(0, at));
  const CLI::Option* other = option_named(g, what.substr(at + kExcludes.size()));
  if (!given || !other) return what;
  return fmt::format("the argument '{}' cannot be used with '{}'", shown(other), shown(given));
}

// The options of the whole command line into `cli`, each given once in all of `chain`; whether
// `models`' --json was given.
bool read_common_options(const Grammar& g, const std::vector<CLI::App*>& chain, Cli& cli) {
  const cli_grammar::CommonOptions& top = g.common.at(chain.front());
  std::size_t roots = 0;
  for (auto* app : chain) {
    const CLI::Option* root = g.common.at(app).root;
    roots += root->count();
    if (auto p = cli_grammar::path_value(root)) cli.root = std::move(p);
  }
  const auto once = [](std::size_t given, const CLI::Option* o) {
    if (given > 1) throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", shown(o))};
  };
  once(roots, top.root);
  std::size_t verbose = 0;
  for (auto* app : chain) verbose += g.common.at(app).verbose->count() > 0 ? 1 : 0;
  once(verbose, top.verbose);
  cli.verbose = verbose == 1;
  std::size_t json = 0;
  const CLI::Option* json_option = nullptr;
  for (auto* app : chain) {
    if (const CLI::Option* o = g.common.at(app).json) {
      json += o->count();
      json_option = o;
    }
  }
  if (json_option) once(json, json_option);
  return json > 0;
}

std::variant<Cli, CliExit> read_cli(Grammar& g) {
  const auto chain = parsed_chain(g.app);
  try {
    if (auto flag = flag_given_a_value(g)) {
      throw Refusal{fmt::format("unexpected value for '{}': a flag takes no value", *flag)};
    }
    Cli cli;
    const bool json = read_common_options(g, chain, cli);
    CLI::App* last = chain.back();
    for (const cli_grammar::Fill& fill : g.fills[last]) fill();

    // `help [COMMAND]` at any level: the help of the named sibling command, or of its parent.
    if (g.help_commands.count(last)) {
      CLI::App* parent = chain[chain.size() - 2];
      CLI::App* helped = parent;
      if (g.help_topic) {
        helped = nullptr;
        for (CLI::App* sub : parent->get_subcommands([](const CLI::App*) { return true; })) {
          if (sub->get_name() == *g.help_topic && !g.help_commands.count(sub)) helped = sub;
        }
        if (!helped) throw Refusal{fmt::format("unrecognized subcommand '{}'", *g.help_topic)};
      }
      return CliExit{0, help_of(helped), ""};
    }
    if (last == g.service) return CliExit{kUsageExit, "", help_of(last)};
    if (auto record = g.records.find(last); record != g.records.end()) {
      cli.command = std::move(record->second);
      if (auto* models = std::get_if<CliCommand::Models>(&cli.command->value)) models->json = json;
    }
    return cli;
  } catch (const Refusal& r) {
    return usage_error(*g.formatter, g.run_command, chain, r.message);
  }
}

}  // namespace

std::variant<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t max) {
  if (auto n = vurn_core::facts::parse_unsigned(text, max)) return *n;
  return fmt::format("not a whole number from 0 to {} (decimal digits, optionally after \"+\")", max);
}

std::variant<ContextChoice, std::string> parse_context_choice(std::string_view raw) {
  if (!vurn_core::is_valid_utf8(raw)) return std::string("not a context size (the text is not UTF-8)");
  const std::string trimmed = vurn_core::trim_unicode_space(raw);
  std::string lower = trimmed;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "auto") return ContextChoice::automatic();
  std::string_view rest = trimmed;
  std::uint64_t multiplier = 1;
  if (!rest.empty() && (rest.back() == 'K' || rest.back() == 'k')) {
    rest.remove_suffix(1);
    multiplier = 1024;
  }
  const auto not_a_size = [&] { return fmt::format("not a context size: {} (try 32768, 32K or auto)", trimmed); };
  auto n = vurn_core::facts::parse_unsigned(rest, kU32Max);
  if (!n) return not_a_size();
  const std::uint64_t tokens = *n * multiplier;  // both within 32 bits: no 64-bit overflow
  if (tokens > kU32Max) return not_a_size();
  if (tokens < 1024 || tokens > 1048576) return fmt::format("{} is outside 1K to 1024K", trimmed);
  return ContextChoice::of(static_cast<std::uint32_t>(tokens));
}

std::optional<OnOff> parse_on_off(std::string_view text) {
  if (text == "on") return OnOff::On;
  if (text == "off") return OnOff::Off;
  return std::nullopt;
}

std::variant<Cli, CliExit> parse_args(const std::vector<std::string>& args, std::size_t help_width,
                                      std::string_view run_command, bool terminal) {
  // The version alone needs none of the grammar, whose construction (and the exception the
  // grammar answers it with) is most of such a start's own work.
  if (args.size() == 1 && (args[0] == kVersionLong || args[0] == kVersionShort))
    return CliExit{0, cli_grammar::version_line() + "\n", ""};
  Grammar g(help_width, args, terminal);
  g.run_command = run_command;
  cli_grammar::declare_commands(g);
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    g.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, g.app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, g.app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& v) {
    return CliExit{0, std::string(v.what()) + "\n", ""};
  } catch (const CLI::RequiredError& e) {
    // `service strat`: the word it didn't know.
    if (auto refused = unknown_subcommand(g)) return std::move(*refused);
    // `service` without its subcommand: its help, as a usage error.
    const auto chain = parsed_chain(g.app);
    if (chain.back() == g.service) return CliExit{kUsageExit, "", help_of(g.service)};
    return usage_error(*g.formatter, g.run_command, chain, requirement_message(g, e.what()));
  } catch (const CLI::ExtrasError& e) {
    // An option typed wrong comes first; a word after it is likely its value.
    const std::optional<std::string> first = first_word_left(g);
    if (!(first && first->starts_with("-"))) {
      if (auto refused = unknown_subcommand(g)) return std::move(*refused);
    }
    if (auto refused = unexpected_argument(g)) return std::move(*refused);
    return usage_error(*g.formatter, g.run_command, parsed_chain(g.app), e.what());
  } catch (const CLI::ValidationError& e) {
    // The app's check says it all; CLI11 puts the positional's name before it.
    std::string message = e.what();
    if (const std::string before = kToolArgument + ": "; message.starts_with(before))
      message.erase(0, before.size());
    return usage_error(*g.formatter, g.run_command, parsed_chain(g.app), message);
  } catch (const CLI::ExcludesError& e) {
    return usage_error(*g.formatter, g.run_command, parsed_chain(g.app), exclusion_message(g, e.what()));
  } catch (const CLI::ArgumentMismatch& e) {
    return usage_error(*g.formatter, g.run_command, parsed_chain(g.app), mismatch_message(g, e.what()));
  } catch (const CLI::ParseError& e) {
    return usage_error(*g.formatter, g.run_command, parsed_chain(g.app), e.what());
  }
  return read_cli(g);
}

// Whether standard output goes onto a full disk: asked of it when the reason a write failed with
// is gone (it failed before the last flush, and later calls have set errno since).
bool output_disk_full() {
  if (::write(STDOUT_FILENO, "", 0) < 0) return errno == ENOSPC || errno == EDQUOT;
  struct statvfs space {};
  return ::fstatvfs(STDOUT_FILENO, &space) == 0 && space.f_blocks > 0 && space.f_bavail == 0;
}

std::optional<std::string> unwritten_output_line() {
  // The reason is known when the last of the output is what failed.
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (flushed && !std::cout.bad() && std::ferror(stdout) == 0) return std::nullopt;
  if (error == ENOSPC || error == EDQUOT || (error == 0 && output_disk_full())) {
    return "error: the output couldn't be written: the disk is full; free some space and try again";
  }
  if (error == 0) {
    return "error: the output couldn't be written; check that where it goes has space and takes writes, then try "
           "again";
  }
  return fmt::format("error: the output couldn't be written ({}); check where it goes, then try again",
                     std::generic_category().message(error));
}

Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // A development run is started through the run script: its refusals point at that script's help.
  auto parsed = parse_args(
      args, help_width_here(),
      vurn_core::facts::dev_run_from_environment() ? vurn_core::facts::kDevRunCommand : vurn_core::kProgramName,
      ::isatty(STDERR_FILENO) == 1);
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(parsed);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  int code = exit.code;
  // Help or the version that never arrived is no success.
  if (auto lost = unwritten_output_line(); lost && code == 0) {
    std::fprintf(stderr, "%s\n", lost->c_str());
    code = kErrorExit;
  }
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace tessaryn
