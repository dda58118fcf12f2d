// The command line's help screens and usage errors (see cli_help.hpp): the layout within a width
// (the terminal's), the usage line of a refused command and the tip after a mistyped word.
#include "app/src/cli_help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/core.h>

namespace tessaryn::cli_help {

namespace {

// `text` folded at word ends into lines of at most `room` characters after their indent (the
// first line `first_room`; a longer word stands on a line of its own), each line after the first
// indented by `indent` spaces.
std::string fold(std::string_view text, std::size_t indent, std::size_t room,
                 std::size_t first_room = std::string_view::npos) {
  std::string out;
  std::size_t used = 0;
  std::size_t limit = first_room == std::string_view::npos ? room : first_room;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (word.empty()) continue;
    if (used > 0 && used + 1 + word.size() > limit) {
      out += '\n';
      out.append(indent, ' ');
      used = 0;
      limit = room;
    } else if (used > 0) {
      out += ' ';
      ++used;
    }
    out += word;
    used += word.size();
  }
  return out;
}

// How many letters must change to turn `a` into `b` (each inserted, removed or replaced one counts).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string command_path(const std::vector<CLI::App*>& chain) {
  std::string path;
  for (auto* app : chain) {
    if (!path.empty()) path += ' ';
    path += app->get_name();
  }
  return path;
}

}  // namespace

std::string HelpFormatter::make_option_usage(const CLI::Option* opt) const {
  const std::string name = opt->get_name(true, false);
  return opt->get_required() ? "<" + name + ">" : "[" + name + "]";
}

std::string HelpFormatter::make_group(std::string group, bool is_positional,
                                      std::vector<const CLI::Option*> opts) const {
  if (group == kHiddenGroup) return {};
  return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool is_positional) const {
  return item(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  return item(sub->get_display_name(true), sub->get_description());
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const std::string text = CLI::Formatter::make_description(app);
  std::string out;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out += fold(std::string_view(text).substr(at, end - at), 0, width_);
    out += '\n';
  }
  out += fold(std::string_view(text).substr(at), 0, width_);
  return out;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  std::string opts = CLI::Formatter::make_option_opts(opt);
  for (const char* list : {" Needs:", " Excludes:"}) {
    if (const auto at = opts.find(list); at != std::string::npos) opts.erase(at);
  }
  return opts;
}

void HelpFormatter::fit(const std::vector<CLI::App*>& commands) {
  std::size_t widest = 0;
  for (const CLI::App* app : commands) {
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_group() == kHiddenGroup || opt->get_group().empty()) continue;
      widest = std::max(widest, (make_option_name(opt, !opt->nonpositional()) + make_option_opts(opt)).size());
    }
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
      widest = std::max(widest, sub->get_display_name(true).size());
    }
  }
  // Two spaces before the name, two at least after it; within two fifths of the width, so that
  // the descriptions keep their room (a longer name has its description begin after it, or under
  // it where the rest of the line would be too narrow). A narrow screen has no column: each
  // description goes under its name.
  if (width_ < kColumnsFrom) {
    column_width(kUnderIndent);
    return;
  }
  column_width(std::min(std::max<std::size_t>(get_column_width(), widest + 4), width_ * 2 / 5));
}

std::string HelpFormatter::item(const std::string& name, const std::string& description) const {
  std::string out = "  " + name;
  const std::size_t column = width_ < kColumnsFrom ? kUnderIndent : get_column_width();
  const std::size_t beside = std::max(column, out.size() + 2);
  if (width_ >= kColumnsFrom && width_ >= beside + kNarrowestDescription) {
    out.resize(beside, ' ');
    out += fold(description, beside, width_ - beside);
  } else if (!description.empty()) {
    // Under the name, at the column, folded to the width.
    out += '\n';
    out.append(column, ' ');
    out += fold(description, column, width_ > column ? width_ - column : 1);
  }
  out += '\n';
  return out;
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  return fold_lines(CLI::Formatter::make_usage(app, std::move(name)));
}

std::string HelpFormatter::fold_lines(std::string_view text) const {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.size() <= width_) {
      // A line that fits stays as it was written, its spaces as well.
      out += line;
    } else {
      const std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
      const std::size_t word_end = line.find(' ', lead);
      const std::size_t indent =
          std::min<std::size_t>(word_end == std::string_view::npos ? lead : word_end + 1, width_ / 4);
      out.append(lead, ' ');
      out += fold(line.substr(lead), indent, width_ - indent, width_ > lead ? width_ - lead : 1);
    }
    if (end < text.size()) out += '\n';
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

std::string help_of(CLI::App* app) {
  std::string path;
  std::vector<const CLI::App*> up;
  for (const CLI::App* a = app; a; a = a->get_parent()) up.insert(up.begin(), a);
  for (const auto* a : up) path += (path.empty() ? "" : " ") + a->get_name();
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

CliExit usage_error(const HelpFormatter& layout, std::string_view run_command, const std::vector<CLI::App*>& chain,
                    std::string_view message) {
  const std::string path = command_path(chain);
  std::string usage = layout.make_usage(chain.back(), path);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  // The help is asked of the command the person runs the program with.
  std::string help = command_path({chain.begin() + 1, chain.end()});
  help = std::string(run_command) + (help.empty() ? "" : " ") + help;
  const std::string text =
      fmt::format("error: {}\n\n{}\n\nFor more information, try '{} --help'.\n", message, usage, help);
  return CliExit{kUsageExit, "", layout.terminal() ? layout.fold_lines(text) : text};
}

std::string similar_tip(std::string_view word, const std::vector<std::string>& names, std::string_view what) {
  const std::string* best = nullptr;
  std::size_t best_distance = 3;
  for (const std::string& name : names) {
    const std::size_t d = edit_distance(word, name);
    if (d < best_distance && d < word.size()) {
      best = &name;
      best_distance = d;
    }
  }
  if (!best) return {};
  return fmt::format("\n\n  tip: a similar {} exists: '{}'", what, *best);
}

}  // namespace tessaryn::cli_help

namespace tessaryn {

std::size_t help_width_here() {
  constexpr std::size_t kNarrowest = 30;
  constexpr std::size_t kWidest = 100;
  std::size_t width = 0;
  struct winsize size {};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) width = size.ws_col;
  if (width == 0) return kHelpWidth;
  return std::clamp(width, kNarrowest, kWidest);
}

}  // namespace tessaryn
