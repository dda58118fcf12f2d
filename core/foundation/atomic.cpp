/*
 * Replaces files by filling a uniquely named sibling and renaming it over the target, since a
 * rename within one folder swaps the name in a single step. The replacing writers share one path:
 * make the parent folder, choose permission bits, fill the sibling, compare the current file with
 * what the caller last read if asked, rename, then flush the folder if asked. Inner helpers speak
 * std::error_code, which the public functions turn into CoreError at the edge. The sweepers read
 * the pid back out of sibling names, so sibling_for and temp_sibling_pid must agree on the format.
 */
#include "core/foundation/atomic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace vurn_core {

namespace fs = std::filesystem;

namespace {

// Temporary names must differ between every writer in the process, whoever runs it.
std::atomic<std::uint64_t> g_temp_counter{0};

// Must run right after the failed call, before another call can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Target /a/b.txt with pid 120 and counter 7 gives /a/b.txt.120.7.tmp. The pid separates
// processes, the counter separates writers within one, and sharing the target's folder keeps both
// names on one file system, as rename needs.
fs::path sibling_for(const fs::path& target, std::uint64_t counter) {
  fs::path name = target.filename();
  std::string n = (name == "." || name == "..") ? std::string() : name.string();
  n += '.';
  n += std::to_string(::getpid());
  n += '.';
  n += std::to_string(counter);
  n += ".tmp";
  return target.parent_path() / n;
}

std::error_code write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // write may take only part of the bytes: if it takes 4096 of 10000, the next call offers the
  // other 5904. Empty input skips the loop and succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Taking nothing sets no errno; without this exit the loop could spin forever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Creates the parent folder; returns it (empty when the target has none).
Result<fs::path, std::error_code> make_parent(const fs::path& target) {
  // A bare file name has an empty parent: nothing is created, and the writers skip the folder
  // flush.
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec);
  }
  return parent;
}

// The result is ignored because the caller is already reporting an error or a mismatch, which
// matters more than a failed cleanup.
void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

std::error_code rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The code is saved first, as the unlink may overwrite errno.
    auto ec = last_error();
    remove_quietly(from);
    return ec;
  }
  return {};
}

enum class Match { Same, Differs };

// The module's own results carry the operating system's code; its functions hand CoreError out.
Result<void, CoreError> io_result(std::error_code ec) {
  if (ec) return fail(CoreError::io(ec));
  return {};
}

Result<void, CoreError> io_result(const Result<void, std::error_code>& r) {
  if (!r) return fail(CoreError::io(r.error()));
  return {};
}

Result<void, std::error_code> write_directly(const fs::path& target, std::string_view bytes) {
  auto parent = make_parent(target);
  if (!parent) return fail(parent.error());
  // O_TRUNC empties the file before the first write, so a failure after this point leaves it empty
  // or partly written.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(last_error());
  auto ec = write_all(fd, bytes);
  // close can deliver a late write error, which counts only if no earlier one is held. It is not
  // repeated after EINTR: on Linux the descriptor is already released, and its number may by then
  // belong to another thread.
  if (::close(fd) != 0 && !ec && errno != EINTR) ec = last_error();
  if (ec) return fail(ec);
  return {};
}

// fsync covers the file's data whichever descriptor wrote it, so a fresh read-only one is enough.
std::error_code fsync_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto ec = fsync_retry(fd);
  ::close(fd);
  return ec;
}

std::error_code fsync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::error_code ec;
  if (fd < 0) {
    ec = last_error();
  } else {
    ec = fsync_retry(fd);
    ::close(fd);
  }
  // Codes from the open and from the flush both arrive here; a missing folder (ENOENT) is still
  // reported.
  if (ec.value() == ENOSYS || ec.value() == EOPNOTSUPP || ec.value() == EINVAL) return {};
  return ec;
}

// Read piece by piece against what is expected: a large file is never held twice.
Match compare_with(const fs::path& file, const std::optional<std::string_view>& expected) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return expected ? Match::Differs : Match::Same;
    return Match::Differs;  // unreadable counts as changed
  }
  // The file exists although the caller saw none, so even an empty file differs.
  if (!expected) {
    ::close(fd);
    return Match::Differs;
  }
  const std::string_view want = *expected;
  std::size_t at = 0;
  char buf[16384];
  Match match = Match::Same;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      match = Match::Differs;
      break;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // `at` never exceeds want.size(), so the subtraction cannot wrap. If 20000 bytes are wanted
    // and 16384 have matched, 3616 remain, and a further read of 4000 differs by length alone.
    if (got > want.size() - at || want.compare(at, got, std::string_view(buf, got)) != 0) {
      match = Match::Differs;
      break;
    }
    at += got;
  }
  ::close(fd);
  // A file that is only the beginning of the expected text ends the loop without a mismatch, so
  // the length reached must be checked too.
  return match == Match::Same && at == want.size() ? Match::Same : Match::Differs;
}

// The path is returned even when filling failed, because the file exists by then and someone must
// remove it or pass it on.
struct Filled {
  fs::path path;
  std::error_code fill_error;
};

// How a sibling is made. Its bytes may be a secret, so it never has more permission bits than the
// file it becomes, not even for the moment between its creation and a later narrowing.
struct SiblingSpec {
  mode_t create = 0666;                   // given to open (the umask narrows it further)
  std::optional<mode_t> exact;            // the bits it ends with, whatever the umask took away
  std::optional<FileOwner> owner;         // the owner and group it ends with, where we may
};

SiblingSpec spec_for(bool owner_only, const std::optional<std::uint32_t>& mode) {
  SiblingSpec spec;
  spec.create = owner_only ? 0600 : 0666;
  if (mode) {
    spec.exact = static_cast<mode_t>(*mode & 07777);
    // Mode 0755 creates with 0666 & 0755 = 0644 and reaches 0755 through `exact`. Set-ID and
    // sticky bits are left out of the creation. A mode without write permission, such as 0444,
    // still works because the descriptor from the creating open stays writable.
    spec.create &= static_cast<mode_t>(*mode & 0777);
  }
  return spec;
}

// Gives the sibling the replaced file's owner and group. Only a privileged writer can give a file
// away; anyone may pass it to another of their own groups. Whatever is refused stays ours.
void keep_owner(int fd, const FileOwner& owner) {
  struct stat st {};
  // Nothing here is reported to the caller: ownership that cannot be read or changed does not fail
  // the write.
  if (::fstat(fd, &st) != 0 || (st.st_uid == owner.uid && st.st_gid == owner.gid)) return;
  if (::fchown(fd, owner.uid, owner.gid) == 0) return;
  // -1 leaves the owner as it is, so only the group is tried.
  if (st.st_gid != owner.gid) (void)::fchown(fd, static_cast<uid_t>(-1), owner.gid);
}

// fchmod ignores the umask, unlike the mode given to open, so exact bits need this separate step.
std::error_code set_mode(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

Result<Filled, std::error_code> fill_sibling(const fs::path& target, std::string_view bytes, const SiblingSpec& spec,
                                             bool sync) {
  constexpr int kRetries = 16;
  int fd = -1;
  fs::path path;
  for (int attempt = 0;; ++attempt) {
    // Each attempt draws a new number, so a retry never repeats a name.
    path = sibling_for(target, g_temp_counter.fetch_add(1));
    // O_EXCL fails if the name exists, even as a symbolic link, so an existing file is never
    // written into.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, spec.create);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    // A name can be taken when an earlier process with the same pid left its file behind. Attempts
    // 0 to 15 may go on after EEXIST; attempt 16 may not.
    if (errno == EEXIST && attempt < kRetries) continue;
    return fail(last_error());
  }
  // A change of owner clears set-user-ID and set-group-ID bits, so it comes before the mode.
  if (spec.owner) keep_owner(fd, *spec.owner);
  Filled out{path, write_all(fd, bytes)};
  // The mode also follows the bytes, since writing can clear set-ID bits, and precedes the flush
  // so that the flush covers it.
  if (!out.fill_error && spec.exact) out.fill_error = set_mode(fd, *spec.exact);
  if (!out.fill_error && sync) out.fill_error = fsync_retry(fd);
  if (::close(fd) != 0 && !out.fill_error && errno != EINTR) out.fill_error = last_error();
  return out;
}

Result<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes, bool owner_only,
                                           bool sync) {
  auto parent = make_parent(target);
  if (!parent) return fail(parent.error());
  auto sib = fill_sibling(target, bytes, spec_for(owner_only, std::nullopt), sync);
  if (!sib) return fail(sib.error());
  if (sib->fill_error) {
    remove_quietly(sib->path);
    return fail(sib->fill_error);
  }
  // On failure rename_over has already removed the sibling.
  if (auto ec = rename_over(sib->path, target)) return fail(ec);
  // The new name is an entry in the folder, so it is sure to survive a power loss only once the
  // folder is flushed. An error from here is returned although the target already holds the new
  // bytes.
  if (sync && !parent->empty()) {
    if (auto ec = fsync_folder(*parent)) return fail(ec);
  }
  return {};
}

}  // namespace

Result<void, CoreError> write_file_directly(const fs::path& target, std::string_view bytes) {
  return io_result(write_directly(target, bytes));
}

Result<void, CoreError> flush_file(const fs::path& file) { return io_result(fsync_file(file)); }

Result<void, CoreError> flush_folder(const fs::path& folder) { return io_result(fsync_folder(folder)); }

Result<TempSibling, CoreError> write_temp_sibling(const fs::path& target, std::string_view bytes, bool owner_only,
                                                  bool sync) {
  // No parent folder is made here; a missing one comes back as the error of the open.
  auto filled = fill_sibling(target, bytes, spec_for(owner_only, std::nullopt), sync);
  if (!filled) return fail(CoreError::io(filled.error()));
  TempSibling out{std::move(filled->path), std::nullopt};
  if (filled->fill_error) out.fill_error = CoreError::io(filled->fill_error);
  return out;
}

Result<void, CoreError> write_file_atomic(const fs::path& target, std::string_view bytes, bool owner_only) {
  return io_result(replace_file(target, bytes, owner_only, true));
}

Result<void, CoreError> write_file_atomic_unsynced(const fs::path& target, std::string_view bytes) {
  return io_result(replace_file(target, bytes, false, false));
}

Result<void, ConditionalWriteError> write_file_atomic_with_mode(const fs::path& target,
                                                                std::string_view bytes,
                                                                bool owner_only, bool sync,
                                                                const WriteConditions& conditions) {
  using E = ConditionalWriteError;
  auto io = [](std::error_code ec) { return fail(E(CoreError::io(ec))); };
  auto parent = make_parent(target);
  if (!parent) return io(parent.error());
  SiblingSpec spec = spec_for(owner_only, conditions.mode);
  spec.owner = conditions.owner;
  auto sib = fill_sibling(target, bytes, spec, sync);
  if (!sib) return io(sib.error());
  if (sib->fill_error) {
    remove_quietly(sib->path);
    return io(sib->fill_error);
  }
  // The comparison waits until the sibling is complete, so the slow writing lies before it and
  // only the rename after it. Without `expected` the target is replaced unchecked.
  if (conditions.expected) {
    const fs::path& check = conditions.check_path ? *conditions.check_path : target;
    if (compare_with(check, *conditions.expected) != Match::Same) {
      remove_quietly(sib->path);
      return fail(E(Changed{}));
    }
  }
  if (auto ec = rename_over(sib->path, target)) return io(ec);
  if (sync && !parent->empty()) {
    if (auto ec = fsync_folder(*parent)) return io(ec);
  }
  return {};
}

namespace {

// A decimal number without a leading zero (but "0" itself), at most `max`.
std::optional<std::uint64_t> plain_decimal(std::string_view s, std::uint64_t max) noexcept {
  // UINT64_MAX has 20 digits, so longer text cannot fit.
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether n * 10 + d would pass `max` without computing a product that could wrap. With
    // max 2147483647 and n 214748364, digit 7 gives a limit of 214748364 and passes, while 8 gives
    // 214748363 and is refused. `max` must be at least 9 so that max - d cannot wrap.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Only a plain "no such process" counts: a process of another user, or one the system cannot
// tell about, keeps its files.
bool no_such_process(int pid) noexcept { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::size_t sweep_folder(const fs::path& folder, unsigned depth, uid_t uid) noexcept {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    // lstat describes a link itself, so a link to a folder is not taken for a folder and not
    // entered.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) removed += sweep_folder(p, depth - 1, uid);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != uid) continue;
    auto pid = temp_sibling_pid(p.filename().native());
    if (pid && no_such_process(*pid) && ::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::optional<int> temp_sibling_pid(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".tmp";
  // Parsing runs from the right because the file name may hold dots: a.b.120.7.tmp yields counter
  // 7, then pid 120.
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  auto counter_dot = rest.rfind('.');
  if (counter_dot == std::string_view::npos) return std::nullopt;
  // The counter is only checked for form; its value is not used.
  if (!plain_decimal(rest.substr(counter_dot + 1), UINT64_MAX)) return std::nullopt;
  rest = rest.substr(0, counter_dot);
  auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  auto pid = plain_decimal(rest.substr(pid_dot + 1), INT_MAX);
  // Pid 0 is refused because kill would take it as the caller's whole process group.
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<int>(*pid);
}

std::size_t sweep_stale_temp_siblings(const fs::path& folder, unsigned depth) noexcept {
  return sweep_folder(folder, depth, ::geteuid());
}

std::size_t sweep_stale_temp_siblings_of(const fs::path& target) noexcept {
  // The dot belongs to the prefix, so a target "a" does not match files of "ab".
  const std::string prefix = target.filename().native() + '.';
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const uid_t uid = ::geteuid();
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().native();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // Exactly "<pid>.<counter>.tmp" after the target's name.
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    // For target "a", the name a.b.120.7.tmp passes the prefix test but belongs to "a.b"; its
    // rest, b.120.7.tmp, has three dots and is skipped.
    if (std::count(rest.begin(), rest.end(), '.') != 2) continue;
    auto pid = temp_sibling_pid(name);
    if (!pid || !no_such_process(*pid)) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// The result no longer tells a conflict from other failures of kind Other, so callers that care
// ask is_changed first.
CoreError to_core_error(const ConditionalWriteError& e) {
  if (const auto* io = std::get_if<CoreError>(&e)) return *io;
  return CoreError::other(Changed::kText);
}

}  // namespace vurn_core
