#include "core/foundation/host.hpp"
#include "core/foundation/small_blocks.hpp"
#include "core/foundation/utf8.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vurn_core {

namespace fs = std::filesystem;

namespace {

// The code point starting at s[i] and its length; 0 length for a broken sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool valid_utf8(std::string_view s) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return utf8::first_invalid(b, b + s.size()) == nullptr;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept { return valid_utf8(s); }

bool has_control_character(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t best = 0;
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
      if (valid_utf8(s.substr(i, len))) {
        best = len;
        break;
      }
    }
    if (best) {
      out.append(s.substr(i, best));
      i += best;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string trim_unicode_space(std::string_view s) { return std::string(trim_unicode_space_view(s)); }

bool same_lexical_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || a.lexically_normal() == b.lexically_normal();
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_unicode_space_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, n] = decode(s, begin);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t last_kept = begin;
  while (end < s.size()) {
    auto [cp, n] = decode(s, end);
    if (n == 0) n = 1;
    end += n;
    if (!is_unicode_space(cp)) last_kept = end;
  }
  return s.substr(begin, last_kept - begin);
}

std::string collapse_unicode_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decode(s, i);
    if (n == 0) n = 1;
    if (is_unicode_space(cp)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void open_closed_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as the ones below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
// Set for the new start only: what GLIBC_TUNABLES was before it ("set:" and the value, or "unset").
constexpr const char* kRestartVariable = "TESSARYN_MALLOC_CACHE_RESTART";
// Set for the new start only: the process name it had before (a start through /proc/self/exe
// would otherwise be named "exe" in ps, top, pgrep and a system monitor).
constexpr const char* kNameVariable = "TESSARYN_MALLOC_CACHE_NAME";
constexpr std::string_view kCacheTunable = "glibc.malloc.tcache_count";
constexpr std::string_view kCacheDepth = "256";

void restore_tunables(const std::optional<std::string>& before) {
  if (before) {
    ::setenv(kTunablesVariable, before->c_str(), 1);
  } else {
    ::unsetenv(kTunablesVariable);
  }
}

}  // namespace

std::optional<std::string> tunables_with_deeper_malloc_cache(std::optional<std::string_view> current) {
  const std::string ours = std::string(kCacheTunable) + "=" + std::string(kCacheDepth);
  if (!current || current->empty()) return ours;
  // name=value pairs, ':' between them
  std::string_view rest = *current;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    if (item.substr(0, item.find('=')) == kCacheTunable) return std::nullopt;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::string(*current) + ":" + ours;
}

void start_with_deeper_malloc_cache(char** argv) {
  if (const char* mark = std::getenv(kRestartVariable)) {
    // This is the new start: the environment as the program was given it.
    const std::string_view m(mark);
    std::optional<std::string> before;
    if (m.starts_with("set:")) before = std::string(m.substr(4));
    restore_tunables(before);
    ::unsetenv(kRestartVariable);
    if (const char* name = std::getenv(kNameVariable); name && *name) ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ::unsetenv(kNameVariable);
    return;
  }
  std::optional<std::string> before;
  if (const char* t = std::getenv(kTunablesVariable)) before = std::string(t);
  auto next = tunables_with_deeper_malloc_cache(before);
  if (!next || argv == nullptr || argv[0] == nullptr) return;
  const std::string mark = before ? "set:" + *before : std::string("unset");
  ::setenv(kRestartVariable, mark.c_str(), 1);
  ::setenv(kTunablesVariable, next->c_str(), 1);
  // The kernel's name of the process: at most 15 bytes and a NUL.
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') ::setenv(kNameVariable, name, 1);
  ::execv("/proc/self/exe", argv);
  // Not started again (no /proc, say): on with the cache there is and the environment as it was.
  restore_tunables(before);
  ::unsetenv(kRestartVariable);
  ::unsetenv(kNameVariable);
}

namespace {

bool thresholds_set_by_environment() noexcept {
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr || std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr)
    return true;
  const char* t = std::getenv(kTunablesVariable);
  return t != nullptr && (std::strstr(t, "glibc.malloc.trim_threshold") != nullptr ||
                          std::strstr(t, "glibc.malloc.mmap_threshold") != nullptr);
}

// The allocator's thresholds the agent keeps (see fix_allocator_thresholds).
constexpr int kFixedThresholdBytes = 4 * 1024 * 1024;

}  // namespace

void fix_allocator_thresholds() noexcept {
  if (thresholds_set_by_environment()) return;
  ::mallopt(M_MMAP_THRESHOLD, kFixedThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kFixedThresholdBytes);
}

void map_large_blocks_apart() noexcept {
  constexpr int kThresholdBytes = 256 * 1024;
  if (thresholds_set_by_environment()) return;
  ::mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
}

void give_back_free_memory() noexcept { ::malloc_trim(0); }

namespace {

// Holders of GivingBackMemory now, and the lock over the count and the threshold.
struct GivingBackHolders {
  std::mutex mutex;
  int count = 0;
};
GivingBackHolders& giving_back_holders() {
  static GivingBackHolders holders;
  return holders;
}

}  // namespace

namespace {

// Whether the environment sets the pad each heap's top keeps (then it is left as it is).
bool top_pad_set_by_environment() noexcept {
  if (std::getenv("MALLOC_TOP_PAD_") != nullptr) return true;
  const char* t = std::getenv(kTunablesVariable);
  return t != nullptr && std::strstr(t, "glibc.malloc.top_pad") != nullptr;
}

}  // namespace

GivingBackMemory::GivingBackMemory() noexcept {
  // glibc's own default: a heap's top past it goes back at the free that makes it so.
  constexpr int kEagerTrimBytes = 128 * 1024;
  auto& holders = giving_back_holders();
  std::lock_guard lock(holders.mutex);
  if (holders.count++ != 0) return;
  if (!thresholds_set_by_environment()) ::mallopt(M_TRIM_THRESHOLD, kEagerTrimBytes);
  // No pad either: a thread's heap (which malloc_trim leaves as it is) keeps none of its top when
  // it gives it back, where it would keep 128 KiB of the pages the job touched.
  if (!top_pad_set_by_environment()) ::mallopt(M_TOP_PAD, 0);
}

GivingBackMemory::~GivingBackMemory() {
  // glibc's default pad.
  constexpr int kTopPadBytes = 128 * 1024;
  // The small blocks this thread freed during the job go back too, not only its free pages.
  give_back_blocks_here();
  bool last = false;
  {
    auto& holders = giving_back_holders();
    std::lock_guard lock(holders.mutex);
    last = --holders.count == 0;
    if (last && !thresholds_set_by_environment()) ::mallopt(M_TRIM_THRESHOLD, kFixedThresholdBytes);
    if (last && !top_pad_set_by_environment()) ::mallopt(M_TOP_PAD, kTopPadBytes);
  }
  if (last) give_back_free_memory();
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

bool find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path || program.empty()) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    if (!piece.empty()) {
      fs::path candidate = fs::path(piece) / program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::optional<std::string> host_name() {
  char buf[257] = {};
  if (::gethostname(buf, 256) != 0) return std::nullopt;
  std::string_view name(buf, ::strnlen(buf, 256));
  if (name.empty() || !valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::string display_path(const fs::path& path, const std::optional<fs::path>& home) {
  if (!home) return lossy_utf8(path.string());
  std::vector<fs::path> want;
  for (const auto& c : *home)
    if (!c.empty()) want.push_back(c);
  std::vector<fs::path> have;
  for (const auto& c : path)
    if (!c.empty()) have.push_back(c);
  if (want.empty() || have.size() < want.size() || !std::equal(want.begin(), want.end(), have.begin()))
    return lossy_utf8(path.string());
  fs::path rest;
  for (std::size_t i = want.size(); i < have.size(); ++i) rest /= have[i];
  return lossy_utf8("~/" + rest.string());
}

std::string display_path(const fs::path& path) { return display_path(path, home_dir()); }

std::string hide_home_in_text(std::string_view text, const std::optional<fs::path>& home) {
  if (!home) return std::string(text);
  std::string h = home->string();
  if (h.size() <= 1) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(h, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += '~';
    pos = at + h.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string hide_home_in_text(std::string_view text) { return hide_home_in_text(text, home_dir()); }

}  // namespace vurn_core
