#pragma once

// What the command line prints of its grammar: help screens laid out within a width (names in a
// left column, descriptions folded beside them) and usage errors with the usage line of the
// command they were made on. The grammar itself is cli_grammar.cpp's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/src/cli.hpp"

namespace tessaryn::cli_help {

// The group of the options left out of help. CLI11 hides the options of the group "", but then
// also leaves their names out of its error messages.
inline const std::string kHiddenGroup = "Hidden";

// Positionals show their value name as help shows option values: <MODEL> when required,
// [TOOL] when not; the hidden group is left out. Help is laid out within a width (the terminal's):
// names in a left column, each description beside its name and folded at word ends onto lines
// of its own under that column.
class HelpFormatter final : public CLI::Formatter {
 public:
  // `terminal`: what is shown goes to a terminal, so a usage error's words are folded to the width
  // as well (elsewhere each of its sentences stays on a line of its own).
  explicit HelpFormatter(std::size_t width = kHelpWidth, bool terminal = false)
      : width_(width), terminal_(terminal) {}
  bool terminal() const { return terminal_; }

  std::string make_option_usage(const CLI::Option* opt) const override;
  std::string make_group(std::string group, bool is_positional,
                         std::vector<const CLI::Option*> opts) const override;
  std::string make_option(const CLI::Option* opt, bool is_positional) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_description(const CLI::App* app) const override;
  // The value's name and default only: which options go together or exclude each other is said
  // by the descriptions and by the refusal of a wrong combination, and would crowd the column.
  std::string make_option_opts(const CLI::Option* opt) const override;

  // The usage line folded at its words within the width.
  std::string make_usage(const CLI::App* app, std::string name) const override;

  // Each line of `text` folded at its words within the width, its leading spaces kept and the rest
  // of a long line under the end of its first word ("Usage: ", "error: ", "  tip: ").
  std::string fold_lines(std::string_view text) const;

  // Widens the left column to the longest name shown on any help screen of `commands`, within two
  // fifths of the width, so that no description is pushed onto a line of its own where the width
  // leaves it room. Below kColumnsFrom there is no column: descriptions go under their names.
  void fit(const std::vector<CLI::App*>& commands);

  // The narrowest width with a column of names beside their descriptions.
  static constexpr std::size_t kColumnsFrom = 60;

 private:
  // "  name" padded to the column, then the description folded to the width; on the next lines,
  // at the column, when the name leaves too little room beside it.
  std::string item(const std::string& name, const std::string& description) const;

  static constexpr std::size_t kNarrowestDescription = 24;
  // Where a description under its name begins on a narrow screen.
  static constexpr std::size_t kUnderIndent = 4;
  std::size_t width_;
  bool terminal_;
};

// The help of `app` itself (App::help would show that of a subcommand the parse went into).
std::string help_of(CLI::App* app);

// The usage error `message` on the command the parse ended in (`chain`, the top level first):
// the message, the command's usage line and where its help is, through `run_command` (the
// program's name, or the command that runs it: "scripts/run connect --help"). On a terminal its
// words are folded within the width `layout` lays help out in.
CliExit usage_error(const HelpFormatter& layout, std::string_view run_command, const std::vector<CLI::App*>& chain,
                    std::string_view message);

// The tip after a mistyped word: the one of `names` it is closest to, when at most two letters off
// (and not all of them); nothing otherwise. `what` names what the names are ("subcommand").
std::string similar_tip(std::string_view word, const std::vector<std::string>& names, std::string_view what);

}  // namespace tessaryn::cli_help
