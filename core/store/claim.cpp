/*
 * Keeps track of which engine folders are in use and reads and writes the small text files inside
 * them. EngineDirClaims and the claims it hands out share one mutex-guarded list through a
 * shared_ptr; claim adds a path, and destroying or overwriting the claim takes it off. Paths are
 * compared by component through same_folder. Marker text is read whole and checked as UTF-8;
 * trimming is a separate step.
 */
#include "core/store/claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace vurn_core::store {

namespace fs = std::filesystem;

namespace detail {

struct ClaimedFolders {
  std::mutex mu;
  std::vector<fs::path> paths;  // guarded by mu
};

}  // namespace detail

namespace {

// Components with empty and "." parts dropped (a root "/" stays as its own component).
std::vector<std::string> folder_components(const fs::path& p) {
  // "/a//b/./" gives "/", "a", "b". The root is kept so that "/a" and "a" stay different folders.
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  std::string cur;
  for (char c : s) {
    if (c == '/') {
      if (!cur.empty() && cur != ".") out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // A last component with no separator after it has not been stored by the loop.
  if (!cur.empty() && cur != ".") out.push_back(cur);
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // Some lead bytes limit the second byte further: this rejects overlong forms, surrogates and
    // values above U+10FFFF, which the length and continuation checks let through.
    if (len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    } else if (len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += len;
  }
  return true;
}

// Length of the Unicode white-space character that starts at s[i] (0 when none).
std::size_t space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto rest = s.substr(i);
  static const char* const multi[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // Compares whole byte sequences; substr shortens near the end of the text, so a cut-off
  // character cannot match.
  for (const char* m : multi) {
    std::string_view mv(m);
    if (rest.substr(0, mv.size()) == mv) return mv.size();
  }
  return 0;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return folder_components(a) == folder_components(b);
}

EngineDirClaim::EngineDirClaim(EngineDirClaim&& other) noexcept
    : list_(std::move(other.list_)), path_(std::move(other.path_)), live_(other.live_) {
  // The moved-from claim has lost its list, so its destructor must do nothing; release would
  // otherwise dereference a null pointer.
  other.live_ = false;
}

EngineDirClaim& EngineDirClaim::operator=(EngineDirClaim&& other) noexcept {
  if (this != &other) {
    // Gives up the folder held so far first, or it would stay on the list with no claim left to
    // remove it.
    release();
    list_ = std::move(other.list_);
    path_ = std::move(other.path_);
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

EngineDirClaim::~EngineDirClaim() { release(); }

void EngineDirClaim::release() noexcept {
  if (!live_) return;
  live_ = false;
  std::lock_guard lock(list_->mu);
  auto& list = list_->paths;
  // claim refuses a folder equal to one listed, so this removes just this claim's entry.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const fs::path& p) { return same_folder(p, path_); }),
             list.end());
}

EngineDirClaims::EngineDirClaims() : list_(std::make_shared<detail::ClaimedFolders>()) {}

std::optional<EngineDirClaim> EngineDirClaims::claim(const fs::path& dir) {
  // The search and the insertion share one lock, so two threads cannot both claim the same folder.
  std::lock_guard lock(list_->mu);
  auto& list = list_->paths;
  for (const auto& p : list) {
    if (same_folder(p, dir)) return std::nullopt;
  }
  list.push_back(dir);
  return EngineDirClaim(list_, dir);
}

std::string trim_text(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Find the start of the last character and test it.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The character must end exactly at e to count. For " ab\n", b is 1 and e goes from 4 to 3,
    // then the loop stops at "b", leaving "ab".
    std::size_t n = space_at(s, start);
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::optional<std::string> marker_text(const Result<std::string, CoreError>& read) {
  if (!read) return std::nullopt;
  std::string t = trim_text(*read);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<std::string, CoreError> read_marker_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return fail(CoreError::io_errno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked only on the whole text, since a character may straddle two 4096-byte reads.
  if (!valid_utf8(out)) {
    return fail(CoreError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                              "stream did not contain valid UTF-8"));
  }
  return out;
}

Result<void, CoreError> write_marker_file(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(CoreError::io_errno(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(CoreError::io_errno(err));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

bool engine_files_present(const fs::path& dir, const fs::path& required) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(required, ec)) || ec) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    // Skips markers and the staging folder, so bookkeeping alone does not count as an installed
    // engine.
    if (!name.empty() && name[0] == '.') continue;
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    // An entry that cannot be examined is passed over, while a failed directory walk gives false.
    if (sec) continue;
    if (fs::is_regular_file(st)) return true;
  }
  return false;
}

fs::path speech_engine_dir(const fs::path& root) { return root / "engines" / "stt" / "whisper"; }

}  // namespace vurn_core::store
