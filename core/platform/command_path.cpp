#include "core/platform/command_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/foundation/atomic.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"
#include "core/foundation/user_file.hpp"
#include "core/state/files.hpp"

namespace vurn_core::platform::command_path {

namespace fs = std::filesystem;

namespace {

fs::path marker_path(const fs::path& root) { return state_dir(root) / "command-on-path"; }

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

// Equal byte for byte, or component by component (a trailing "/" or a doubled one aside).
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a) == components(b);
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

// Adds the folder to the search path in the shell's file; false when that failed.
bool add_to_shell_file(const ShellFile& file, std::string_view folder) {
  if (file.fish) {
    auto text = fish_path_file(folder);
    return text && write_file_directly(file.path, *text).has_value();
  }
  auto line = shell_path_line(folder);
  if (!line) return false;
  auto current = read_user_file(file.path);
  // A profile that can't be read (a pipe, a huge file) is left alone rather than appended to.
  if (!current && !current.error().is_not_found()) return false;
  const std::string text = current ? std::move(*current) : std::string();
  if (text.find(kInstallerComment) != std::string::npos) return true;
  std::string add;
  if (!text.empty() && text.back() != '\n') add += '\n';
  add += *line;
  add += '\n';
  return append_to(file.path, add);
}

// Rewrites a shell file without the installer's lines, through a symbolic link to the file it
// names, with the same mode, and only when it still holds what was read.
void strip_shell_file(const fs::path& file) {
  std::error_code ec;
  fs::path target = file;
  if (fs::is_symlink(file, ec)) {
    target = fs::canonical(file, ec);
    if (ec) return;
  }
  auto text = read_user_file(target);
  if (!text || text->find(kInstallerComment) == std::string::npos) return;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return;
  WriteConditions conditions;
  conditions.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  conditions.owner = FileOwner{st.st_uid, st.st_gid};
  conditions.expected = std::optional<std::string>(*text);
  conditions.check_path = target;
  (void)write_file_atomic_with_mode(target, remove_profile_lines(*text), false, true, conditions);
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
                                        std::optional<std::string_view> search_path, const fs::path& root) {
  if (!search_path) return std::nullopt;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c.folder, ec) || !named_on_search_path(c.named, *search_path)) continue;
    if (place_command_alias(root, c.folder)) return c;
  }
  return std::nullopt;
}

bool place_command_alias(const fs::path& root, const fs::path& folder) {
  const fs::path alias = folder / std::string(kProgramName);
  const fs::path target = root_binary_path(root);
  struct stat st {};
  if (::lstat(alias.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && links_to(alias, target)) return true;
    // Whatever else stands there goes, but never recursively: a folder with content stays.
    const int removed = S_ISDIR(st.st_mode) ? ::rmdir(alias.c_str()) : ::unlink(alias.c_str());
    if (removed != 0) return false;
  }
  return ::symlink(target.c_str(), alias.c_str()) == 0;
}

std::optional<std::string> install_command_on_path(const UserDirs& dirs, const fs::path& root) {
  std::error_code ec;
  if (fs::symlink_status(marker_path(root), ec).type() != fs::file_type::not_found && !ec) return std::nullopt;
  if (!dirs.home) return std::nullopt;
  const auto candidates = candidate_folders(dirs);
  std::optional<std::string_view> search_path;
  if (dirs.search_path) search_path = *dirs.search_path;

  auto write_marker = [&](const fs::path& folder) { (void)write_file_directly(marker_path(root), folder.native()); };

  if (auto found = find_path_dir(candidates, search_path, root)) {
    write_marker(found->folder);
    return std::nullopt;
  }
  const PathFolder& first = candidates.front();
  fs::create_directories(first.folder, ec);
  if (ec) return std::nullopt;
  if (!place_command_alias(root, first.folder)) return std::nullopt;
  const ShellFile file = shell_file_for(dirs.shell, *dirs.home);
  if (!add_to_shell_file(file, first.named.native())) return std::nullopt;
  write_marker(first.folder);
  return fmt::format("added {} to your PATH in {}; new terminals can run `tessaryn`",
                     display_path(first.named, dirs.home), display_path(file.path, dirs.home));
}

void remove_command_from_path(const UserDirs& dirs, const fs::path& root) {
  if (!dirs.home) return;
  std::vector<fs::path> folders;
  for (const auto& c : candidate_folders(dirs)) folders.push_back(c.folder);
  if (auto recorded = state::files::read_all(marker_path(root))) {
    const std::string folder = trim_unicode_space(*recorded);
    if (!folder.empty()) folders.emplace_back(folder);
  }
  const fs::path target = root_binary_path(root);
  for (const auto& folder : folders) {
    const fs::path alias = folder / std::string(kProgramName);
    if (links_to(alias, target)) ::unlink(alias.c_str());
  }
  const fs::path& home = *dirs.home;
  ::unlink((home / ".config" / "fish" / "conf.d" / "tessaryn.fish").c_str());
  for (const char* name : {".zprofile", ".bash_profile", ".bashrc", ".profile"}) strip_shell_file(home / name);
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
