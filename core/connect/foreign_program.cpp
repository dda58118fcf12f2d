#include "core/connect/foreign_program.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

#include "core/connect/app_text.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

std::optional<struct stat> look(const fs::path& p, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
  return st;
}

bool writable_by_all(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

std::string not_looked_at(const fs::path& p) { return app_text("{} couldn't be looked at", {p.string()}); }

// An account as a person reads it: "the account nobody (uid 65534)", or the uid alone.
std::string account_words(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, 1024> buffer{};
  const std::string id = std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return app_text("the account {} (uid {})", {found->pw_name, id});
  return app_text("the account with uid {}", {id});
}

// Why another account could put or replace the entry (owned by `entry_owner`) at `path`, through
// a folder on its way from the folder that holds it up to "/"; none when no folder lets it.
std::optional<std::string> folders_open_to_others(const fs::path& path, uid_t entry_owner, uid_t self) {
  bool holds_the_entry = true;
  for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
    const auto st = look(folder, true);
    if (!st) return not_looked_at(folder);
    if (writable_by_all(*st)) {
      // A sticky folder keeps each entry to its owner: one of the person's or root's below it
      // stays theirs. The folder that holds the program lets another account put its own there.
      const bool kept = (st->st_mode & S_ISVTX) != 0 && (entry_owner == self || entry_owner == 0);
      if (holds_the_entry || !kept)
        return app_text("the folder {} can be written by every account", {folder.string()});
    }
    if (folder == folder.root_path() || !folder.has_relative_path()) return std::nullopt;
    entry_owner = st->st_uid;
    holds_the_entry = false;
  }
}

}  // namespace

std::optional<std::string> why_another_account_could_have_put(const fs::path& path, uid_t self) {
  std::error_code ec;
  const fs::path found = fs::absolute(path, ec).lexically_normal();
  if (ec) return not_looked_at(path);
  const auto entry = look(found, false);
  if (!entry) return not_looked_at(found);
  if (auto why = folders_open_to_others(found, entry->st_uid, self)) return why;
  // The file the path leads to, and the folders on its own way.
  const fs::path real = fs::canonical(found, ec);
  if (ec) return not_looked_at(found);
  const auto file = look(real, true);
  if (!file) return not_looked_at(real);
  const bool linked = real != found;
  if (writable_by_all(*file)) {
    return linked ? app_text("{} can be written by every account", {real.string()})
                  : std::string("it can be written by every account");
  }
  if (linked)
    if (auto why = folders_open_to_others(real, file->st_uid, self)) return why;
  const auto folder = look(real.parent_path(), true);
  if (!folder) return not_looked_at(real.parent_path());
  if (file->st_uid != self && file->st_uid != 0 && file->st_uid != folder->st_uid) {
    const std::string owner = account_words(file->st_uid);
    return linked ? app_text("{} belongs to {}", {real.string(), owner}) : app_text("it belongs to {}", {owner});
  }
  return std::nullopt;
}

}  // namespace vurn_core::connect
