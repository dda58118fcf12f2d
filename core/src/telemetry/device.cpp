/*
 * Reads two facts about the Linux host: whether it runs on mains or battery, and how much disk
 * space is left where the data root lives. For the second, StorageReader parses the mount table,
 * picks the mount that holds the data root and asks its stat function for the free bytes, keeping
 * the answer for a minute under a mutex. Unknown results are reported as nullopt.
 */
#include "vurn_core/telemetry/device.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vurn_core/root.hpp"

namespace vurn_core::telemetry::device {

namespace {

// Returns the first line without trailing spaces or carriage returns. A file that cannot be opened
// gives nullopt, while an empty one gives an empty string.
std::optional<std::string> read_small(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

constexpr std::array<std::string_view, 22> kPseudo = {
    "proc",   "sysfs",     "devtmpfs", "devpts",  "cgroup",      "cgroup2",  "pstore",    "securityfs",
    "debugfs", "tracefs",  "configfs", "fusectl", "mqueue",      "hugetlbfs", "bpf",      "autofs",
    "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs", "ramfs"};

// "\040" and the like, as the kernel writes space, tab, line feed and backslash in mount points.
std::string unescape(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash, the first at most 3 so that the value fits a
    // byte: "\040" is 4 * 8 = 32, a space. Decoded text is not scanned again, so "\134040" yields
    // a literal "\040".
    if (s[i] == '\\' && s.size() - i > 3 &&
        s[i + 1] >= '0' && s[i + 1] <= '3' && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Whether `prefix` is a leading part of `path`, component by component.
bool leads(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *it) return false;
    ++p;
  }
  return true;
}

std::optional<std::size_t> longest_leading(const std::vector<Mount>& mounts, const std::filesystem::path& target) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!leads(mounts[i].mount_point, target)) continue;
    // On equal length the later entry wins, because a later mount on the same point covers the
    // earlier one.
    if (!best || mounts[i].mount_point.size() >= mounts[*best].mount_point.size()) best = i;
  }
  return best;
}

}  // namespace

std::optional<std::string_view> power_source(const std::filesystem::path& root) {
  const auto folder = root / "sys/class/power_supply";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> batteries;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (read_small(it->path() / "type") == std::optional<std::string>("Battery")) batteries.push_back(it->path());
  }
  if (batteries.empty()) return "mains";
  // Directory order is unspecified; sorting makes the same battery decide on each call, BAT0
  // before BAT1.
  std::sort(batteries.begin(), batteries.end());
  const auto status = read_small(batteries.front() / "status");
  if (!status) return std::nullopt;
  if (*status == "Charging" || *status == "Full" || *status == "Not charging") return "mains";
  if (*status == "Discharging" || *status == "Empty") return "battery";
  return std::nullopt;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional fields...] - fs-type source options
    const auto fields = split_spaces(line);
    // Index 6 is the first place where "-" can stand, since there may be no optional fields. In
    // "41 28 8:2 / /data rw shared:5 - ext4 /dev/sda2 rw" the dash is at 7 and the type at 8.
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    if (std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end()) continue;
    // Decoding comes after the split; a decoded space would otherwise cut the mount point in two.
    std::string point = unescape(fields[4]);
    if (point.empty() || point[0] != '/') continue;
    out.push_back(Mount{std::move(point), std::string(type)});
  }
  return out;
}

// Tries the target, then the fallback path, then settles for the first mount, so a result is
// missing only when the list is empty.
std::optional<std::size_t> choose_mount(const std::vector<Mount>& mounts, const std::filesystem::path& target,
                                        const std::optional<std::filesystem::path>& fallback) {
  if (mounts.empty()) return std::nullopt;
  if (auto i = longest_leading(mounts, target)) return i;
  if (fallback) {
    if (auto i = longest_leading(mounts, *fallback)) return i;
  }
  return 0;
}

std::optional<std::uint64_t> statvfs_available(const std::filesystem::path& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. Both are widened first so the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

StorageReader::StorageReader(const runtime::Clock& clock, std::filesystem::path mountinfo,
                             std::filesystem::path data_root, StatFn stat)
    : clock_(clock), mountinfo_(std::move(mountinfo)), data_root_(std::move(data_root)), stat_(std::move(stat)) {}

std::optional<std::uint64_t> StorageReader::available_bytes() {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  // A reading taken at 10 s serves until just before 70 s. Failures are kept too, so a nullopt is
  // not retried within the minute.
  if (read_at_ && (*read_at_ > now || now - *read_at_ < std::chrono::seconds(60))) return result_;

  std::ifstream in(mountinfo_, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  const auto mounts = parse_mountinfo(text.str());

  std::error_code ec;
  // Resolves symbolic links, so that the mount of the real location is chosen; parts that do not
  // exist yet are allowed.
  auto target = std::filesystem::weakly_canonical(data_root_, ec);
  if (ec) target = data_root_;
  std::optional<std::filesystem::path> cwd;
  if (auto c = std::filesystem::current_path(ec); !ec) cwd = c;

  std::optional<std::uint64_t> result;
  if (auto i = choose_mount(mounts, target, cwd)) result = stat_(mounts[*i].mount_point);
  read_at_ = now;
  result_ = result;
  return result;
}

std::optional<std::uint64_t> storage_available_bytes() {
  // One reader serves the whole process, so callers share its cached value; data_root() is
  // evaluated on the first call alone.
  static StorageReader reader(runtime::Clock::system(), "/proc/self/mountinfo", data_root());
  return reader.available_bytes();
}

}  // namespace vurn_core::telemetry::device
