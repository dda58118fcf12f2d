#include "core/platform/command_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/normal_path.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/user_file.hpp"
#include "core/state/files.hpp"

namespace vurn_core::platform::command_path {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::platform";

fs::path marker_path(const fs::path& root) { return state_dir(root) / "command-on-path"; }

// Whether the marker says the command was placed: it is there and names a folder. An empty one is
// what an older program's write, cut between its truncation and its text, left: no marker.
bool marker_written(const fs::path& root) {
  struct stat st {};
  if (::lstat(marker_path(root).c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_size > 0;
}

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Equal byte for byte, or component by component (a trailing "/" or a doubled one aside), or,
// both absolute, in their normal form ("." and ".." taken out too).
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a) == components(b) ||
         (a.is_absolute() && b.is_absolute() && same_normal_path(a, b));
}

bool named_on_search_path(const fs::path& folder, std::string_view search_path) {
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view piece = search_path.substr(0, colon);
    if (!piece.empty() && same_path(fs::path(std::string(piece)), folder)) return true;
    if (colon == std::string_view::npos) return false;
    search_path.remove_prefix(colon + 1);
  }
}

// The alias folder/tessaryn points to `target`.
bool links_to(const fs::path& alias, const fs::path& target) {
  std::error_code ec;
  const fs::path points_to = fs::read_symlink(alias, ec);
  return !ec && same_path(points_to, target);
}

bool append_to(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  return ok;
}

enum class ShellEdit { Added, AlreadyThere, OtherFolder, Failed };

// Adds the folder to the search path in the shell's file. A file that holds an installer line
// already is left as it is: that line may name this folder (AlreadyThere) or another one.
ShellEdit add_to_shell_file(const ShellFile& file, std::string_view folder) {
  if (file.fish) {
    auto text = fish_path_file(folder);
    if (!text) return ShellEdit::Failed;
    if (auto current = read_user_file(file.path); current && *current == *text) return ShellEdit::AlreadyThere;
    return write_file_atomic(file.path, *text, false).has_value() ? ShellEdit::Added : ShellEdit::Failed;
  }
  auto line = shell_path_line(folder);
  if (!line) return ShellEdit::Failed;
  auto current = read_user_file(file.path);
  // A profile that can't be read (a pipe, a huge file) is left alone rather than appended to.
  if (!current && !current.error().is_not_found()) return ShellEdit::Failed;
  const std::string text = current ? std::move(*current) : std::string();
  if (("\n" + text).find("\n" + *line + "\n") != std::string::npos) return ShellEdit::AlreadyThere;
  if (text.find(kInstallerComment) != std::string::npos) return ShellEdit::OtherFolder;
  std::string add;
  if (!text.empty() && text.back() != '\n') add += '\n';
  add += *line;
  add += '\n';
  return append_to(file.path, add) ? ShellEdit::Added : ShellEdit::Failed;
}

// Whether the link leads to a program that is there (links followed to a regular file).
bool starts_a_program(const fs::path& alias) {
  struct stat st {};
  return ::stat(alias.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the link names a path inside `root` (as written, relative to the link's folder, or
// once resolved).
bool points_into(const fs::path& alias, const fs::path& root) {
  std::error_code ec;
  fs::path to = fs::read_symlink(alias, ec);
  if (ec) return false;
  if (to.is_relative()) to = alias.parent_path() / to;
  auto inside = [](const fs::path& p, const fs::path& folder) {
    const fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
  };
  const fs::path real_root = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return inside(fs::absolute(to, ec), fs::absolute(root, ec)) || inside(fs::weakly_canonical(to, ec), real_root);
}

// Whether what stands at `alias` (lstat'ed into `st`) is another command: a program or folder of
// its own, or a link to another install's program. A dangling link, one to no program any more
// and one into this root are not.
bool another_command(const fs::path& alias, const struct stat& st, const fs::path& root) {
  if (!S_ISLNK(st.st_mode)) return true;
  return starts_a_program(alias) && !points_into(alias, root);
}

std::string left_alone_note(const fs::path& alias, const fs::path& root, const std::optional<fs::path>& home) {
  std::error_code ec;
  const fs::path to = fs::read_symlink(alias, ec);
  const std::string what = ec ? std::string("is a program of its own")
                              : fmt::format("starts {}", display_path(to.is_relative() ? alias.parent_path() / to : to, home));
  return fmt::format("left {} as it is: it {}; this copy runs as {}", display_path(alias, home), what,
                     display_path(root_binary_path(root), home));
}

// Rewrites a shell file without the installer's lines, through a symbolic link to the file it
// names, with the same mode, and only when it still holds what was read. True when it did.
bool strip_shell_file(const fs::path& file) {
  std::error_code ec;
  fs::path target = file;
  if (fs::is_symlink(file, ec)) {
    target = fs::canonical(file, ec);
    if (ec) return false;
  }
  // What a rewrite cut before its rename left beside the file (empty, or a whole copy of it).
  (void)sweep_stale_temp_siblings_of(target);
  auto text = read_user_file(target);
  if (!text || text->find(kInstallerComment) == std::string::npos) return false;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return false;
  WriteConditions conditions;
  conditions.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  conditions.owner = FileOwner{st.st_uid, st.st_gid};
  conditions.expected = std::optional<std::string_view>(*text);
  conditions.check_path = target;
  return write_file_atomic_with_mode(target, remove_profile_lines(*text), false, true, conditions).has_value();
}

}  // namespace

std::vector<PathFolder> candidate_folders(const UserDirs& dirs) {
  if (dirs.bin_dir) return {PathFolder{*dirs.bin_dir, *dirs.bin_dir}};
  std::vector<PathFolder> out;
  if (dirs.home) {
    const fs::path local = *dirs.home / ".local" / "bin";
    out.push_back({local, local});
  }
  const fs::path system = "/usr/local/bin";
  out.push_back({dirs.on_host(system), system});
  return out;
}

std::optional<PathFolder> find_path_dir(const std::vector<PathFolder>& candidates,
                                        std::optional<std::string_view> search_path, const fs::path& root,
                                        std::optional<fs::path>* taken) {
  if (!search_path) return std::nullopt;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c.folder, ec) || !named_on_search_path(c.named, *search_path)) continue;
    const Placement placed = place_command_alias(root, c.folder);
    if (placed == Placement::Placed) return c;
    if (placed == Placement::Taken && taken && !*taken) *taken = c.folder / std::string(kProgramName);
  }
  return std::nullopt;
}

Placement place_command_alias(const fs::path& root, const fs::path& folder) {
  const fs::path alias = folder / std::string(kProgramName);
  const fs::path target = root_binary_path(root);
  struct stat st {};
  if (::lstat(alias.c_str(), &st) == 0) {
    if (links_to(alias, target)) return Placement::Placed;
    if (another_command(alias, st, root)) return Placement::Taken;
    if (::unlink(alias.c_str()) != 0) return Placement::Failed;
  }
  return ::symlink(target.c_str(), alias.c_str()) == 0 ? Placement::Placed : Placement::Failed;
}

std::optional<std::string> install_command_on_path(const UserDirs& dirs, const fs::path& root) {
  std::error_code ec;
  if (marker_written(root)) return std::nullopt;
  if (!dirs.home) return std::nullopt;
  const auto candidates = candidate_folders(dirs);
  std::optional<std::string_view> search_path;
  if (dirs.search_path) search_path = *dirs.search_path;

  // Whole or not at all: a cut write leaves no empty marker.
  auto write_marker = [&](const fs::path& folder) {
    (void)sweep_stale_temp_siblings_of(marker_path(root));
    (void)write_file_atomic(marker_path(root), folder.native(), false);
  };

  std::optional<fs::path> taken;
  if (auto found = find_path_dir(candidates, search_path, root, &taken)) {
    write_marker(found->folder);
    return std::nullopt;
  }
  const PathFolder& first = candidates.front();
  fs::create_directories(first.folder, ec);
  if (ec) return std::nullopt;
  const fs::path first_alias = first.folder / std::string(kProgramName);
  switch (place_command_alias(root, first.folder)) {
    case Placement::Placed:
      break;
    case Placement::Taken: {
      // Another install's command stays: the user hears of it (and `status` repeats it), and no
      // marker is written, so the link is placed once that command is gone.
      std::string note = left_alone_note(taken.value_or(first_alias), root, dirs.home);
      LOG_INFO(kTarget, "another install's command left on PATH", {"note", note});
      return note;
    }
    case Placement::Failed:
      return std::nullopt;
  }
  const ShellFile file = shell_file_for(dirs.shell, *dirs.home);
  const ShellEdit edit = add_to_shell_file(file, first.named.native());
  if (edit == ShellEdit::Failed) return std::nullopt;
  write_marker(first.folder);
  const std::string folder_shown = display_path(first.named, dirs.home), file_shown = display_path(file.path, dirs.home);
  if (edit == ShellEdit::AlreadyThere) {
    return fmt::format("{} is on your PATH in {} already; new terminals can run `tessaryn`", folder_shown, file_shown);
  }
  if (edit == ShellEdit::OtherFolder) {
    return fmt::format("{} names another folder in an earlier install's PATH line; add {} to your PATH to run "
                       "`tessaryn` by name",
                       file_shown, folder_shown);
  }
  return fmt::format("added {} to your PATH in {}; new terminals can run `tessaryn`", folder_shown, file_shown);
}

std::optional<std::string> command_left_to_another(const UserDirs& dirs, const fs::path& root) {
  std::error_code ec;
  if (marker_written(root)) return std::nullopt;
  if (!dirs.home || !fs::is_regular_file(root_binary_path(root), ec)) return std::nullopt;
  const fs::path target = root_binary_path(root);
  std::optional<fs::path> other;
  for (const auto& c : candidate_folders(dirs)) {
    const fs::path alias = c.folder / std::string(kProgramName);
    if (links_to(alias, target)) return std::nullopt;
    struct stat st {};
    if (other || ::lstat(alias.c_str(), &st) != 0) continue;
    if (another_command(alias, st, root)) other = alias;
  }
  if (!other) return std::nullopt;
  return left_alone_note(*other, root, dirs.home);
}

RemovedCommand remove_command_from_path(const UserDirs& dirs, const fs::path& root) {
  RemovedCommand out;
  if (!dirs.home) return out;
  const auto candidates = candidate_folders(dirs);
  std::vector<fs::path> folders;
  folders.reserve(candidates.size() + 1);
  for (const auto& c : candidates) folders.push_back(c.folder);
  if (auto recorded = state::files::read_all(marker_path(root))) {
    const std::string folder = trim_unicode_space(*recorded);
    if (!folder.empty()) folders.emplace_back(folder);
  }
  const fs::path target = root_binary_path(root);
  for (const auto& folder : folders) {
    const fs::path alias = folder / std::string(kProgramName);
    if (links_to(alias, target) && ::unlink(alias.c_str()) == 0) out.links.push_back(alias);
  }
  // The shell line names the first folder: it stays while another install's command is there.
  const fs::path first = candidates.front().folder / std::string(kProgramName);
  struct stat st {};
  if (::lstat(first.c_str(), &st) == 0 && another_command(first, st, root)) return out;
  const fs::path& home = *dirs.home;
  out.profile_lines = ::unlink((home / ".config" / "fish" / "conf.d" / "tessaryn.fish").c_str()) == 0;
  for (const char* name : {".zprofile", ".bash_profile", ".bashrc", ".profile"}) {
    if (strip_shell_file(home / name)) out.profile_lines = true;
  }
  return out;
}

std::string remove_profile_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (line.find(kInstallerComment) == std::string_view::npos) out.append(line);
    text.remove_prefix(line.size());
  }
  return out;
}

std::optional<std::string> shell_path_line(std::string_view folder) {
  if (has_control_character(folder)) return std::nullopt;
  std::string quoted;
  for (char c : folder) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return fmt::format("export PATH='{}':\"$PATH\"  {}", quoted, kInstallerComment);
}

std::optional<std::string> fish_path_file(std::string_view folder) {
  if (has_control_character(folder)) return std::nullopt;
  std::string quoted;
  for (char c : folder) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}\ncontains '{}' $PATH; or set -gx PATH '{}' $PATH\n", kInstallerComment, quoted, quoted);
}

ShellFile shell_file_for(const std::optional<std::string>& shell, const fs::path& home) {
  const std::string name = shell ? fs::path(*shell).filename().native() : std::string();
  if (name == "fish") return {home / ".config" / "fish" / "conf.d" / "tessaryn.fish", true};
  if (name == "bash") return {home / ".bashrc", false};
  if (name == "zsh") return {home / ".zprofile", false};
  return {home / ".profile", false};
}

}  // namespace vurn_core::platform::command_path
