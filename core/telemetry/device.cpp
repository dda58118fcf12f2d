/*
 * Reads a Linux device's CPU, memory, disk space, temperature, battery and power figures, mostly
 * from /proc and /sys, and gathers them with a supplied GPU figure into one record. Building the
 * sampler takes a first CPU count and lists the sensors and batteries; collect() then gives CPU
 * use as the change since the previous count, so the time between calls is the period measured.
 * Free space comes from a separate reader that picks the mount holding the data root and keeps its
 * answer for a minute. A figure that can't be read does not fail the sample.
 */
#include "core/telemetry/device.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/foundation/root.hpp"
#include "core/telemetry/gpu_watch.hpp"

namespace vurn_core::telemetry::device {

namespace {

// Only the first line is read, without its trailing CR and spaces. None means the file did not
// open; an empty file gives an empty string, so callers check for both.
std::optional<std::string> read_small(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Kernel interfaces rather than storage, left out so that a free-space lookup never lands on one.
// tmpfs and overlay are not listed and stay candidates.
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
    // Three characters must follow the backslash, and the first digit is at most 3 so that the
    // value fits a byte: "\040" gives 0*64 + 4*8 + 0 = 32, a space. Anything else is copied as it
    // stands.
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

// A run of spaces is one separator, so no field is empty. The views point into the caller's text
// and last no longer than it.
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
    // Whole components must match: "/data" leads "/data/models" but not "/database". A prefix with
    // more components than the path does not lead it.
    if (p == path.end() || *p != *it) return false;
    ++p;
  }
  return true;
}

std::optional<std::size_t> longest_leading(const std::vector<Mount>& mounts, const std::filesystem::path& target) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!leads(mounts[i].mount_point, target)) continue;
    // On equal length the later entry wins: a file system mounted over the same point is listed
    // after the one it hides.
    if (!best || mounts[i].mount_point.size() >= mounts[*best].mount_point.size()) best = i;
  }
  return best;
}

}  // namespace

namespace {

// The batteries among the power-supply class's entries, by name; none when the folder can't be
// listed.
std::optional<std::vector<std::filesystem::path>> list_batteries(const std::filesystem::path& root) {
  const auto folder = root / "sys/class/power_supply";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> batteries;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // An entry whose type can't be read counts as no battery.
    if (read_small(it->path() / "type") == std::optional<std::string>("Battery")) batteries.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes front(), the one battery the figures use, the
  // same at each listing.
  std::sort(batteries.begin(), batteries.end());
  return batteries;
}

// No listing means unknown, while an empty listing means a device without a battery, hence mains.
// With several batteries the first alone decides, and a status outside the known words gives none.
std::optional<std::string_view> power_of(const std::optional<std::vector<std::filesystem::path>>& batteries) {
  if (!batteries) return std::nullopt;
  if (batteries->empty()) return "mains";
  const auto status = read_small(batteries->front() / "status");
  if (!status) return std::nullopt;
  if (*status == "Charging" || *status == "Full" || *status == "Not charging") return "mains";
  if (*status == "Discharging" || *status == "Empty") return "battery";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> power_source(const std::filesystem::path& root) {
  return power_of(list_batteries(root));
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional fields...] - fs-type source options
    const auto fields = split_spaces(line);
    // Six fixed fields come before the optional ones, so a shorter line can't hold the separator
    // and is skipped.
    if (fields.size() < 7) continue;
    // The number of optional fields varies, so the type is found from the lone "-". In "25 1 8:2 /
    // /data rw shared:3 - ext4 /dev/sda2 rw" the dash is field 7, the type field 8 and the mount
    // point field 4.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    if (std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end()) continue;
    std::string point = unescape(fields[4]);
    if (point.empty() || point[0] != '/') continue;
    out.push_back(Mount{std::move(point), std::string(type)});
  }
  return out;
}

// Returns an index into `mounts`: the deepest mount above the target, else the deepest above the
// fallback, else the first entry. None only when there are no mounts.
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
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before the product so that it can't overflow a narrower type.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

StorageReader::StorageReader(const runtime::Clock& clock, std::filesystem::path mountinfo,
                             std::filesystem::path data_root, StatFn stat)
    : clock_(clock), mountinfo_(std::move(mountinfo)), data_root_(std::move(data_root)), stat_(std::move(stat)) {}

// The lock is held through the file reads too, so callers arriving together wait for one reading
// and share it.
std::optional<std::uint64_t> StorageReader::available_bytes() {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  // A failed reading is kept for 60 s like a good one. A read time ahead of `now` also counts as
  // fresh.
  if (read_at_ && (*read_at_ > now || now - *read_at_ < std::chrono::seconds(60))) return result_;

  std::ifstream in(mountinfo_, std::ios::binary);
  std::stringstream text;
  // A file that does not open leaves the text empty, which gives no mounts and so no result.
  if (in) text << in.rdbuf();
  const auto mounts = parse_mountinfo(text.str());

  std::error_code ec;
  // Links are resolved so that a data root behind a symlink is matched to the mount it really lies
  // on; the last components need not exist yet.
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

namespace {

constexpr double kGiB = 1073741824.0;

// Busy and total jiffies of the "cpu" line of a /proc/stat text.
bool read_cpu(const std::string& text, std::uint64_t& busy, std::uint64_t& total) {
  std::istringstream in(text);
  std::string word;
  // The summed "cpu" line must come first in the text. On false, both outputs are left untouched.
  if (!(in >> word) || word != "cpu") return false;
  std::vector<std::uint64_t> v;
  for (std::uint64_t x; v.size() < 8 && in >> x;) v.push_back(x);  // guest times are inside user
  if (v.size() < 4) return false;
  total = 0;
  for (auto x : v) total += x;
  // Waiting for I/O, the fifth value, counts as idle. For "cpu 100 0 50 800 50 0 0 0" the total is
  // 1000, idle 850 and busy 150.
  const std::uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
  busy = total - idle;
  return true;
}

std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    // The key must start a line and be followed by a colon, so that "Cached" would not match
    // inside "SwapCached".
    if (at != 0 && text[at - 1] != '\n') continue;
    if (text.size() <= at + key.size() || text[at + key.size()] != ':') continue;
    // strtoull needs a terminated string, which a view does not promise, so a short piece is
    // copied; the parse stops at the unit.
    const std::string line(text.substr(at + key.size() + 1, 40));
    char* end = nullptr;
    const auto v = std::strtoull(line.c_str(), &end, 10);
    if (end == line.c_str()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<double> read_number(const std::filesystem::path& p) {
  const auto s = read_small(p);
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s->c_str(), &end);
  // The whole line must be one finite number; trailing text, "inf" or "nan" gives none.
  if (end == s->c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Drive and memory-module sensors are kept out of the hottest temperature. The test is on the
// prefix because a label is the monitor's name plus the sensor's own, as in "nvme Composite".
bool counts(std::string_view label) {
  for (std::string_view skip : {"nvme", "drivetemp", "spd5118", "jc42"}) {
    if (label.substr(0, skip.size()) == skip) return false;
  }
  return true;
}

// -1 stands for no battery or no readable figure. The energy pair is tried first, then the charge
// pair, then the kernel's own percentage: 30000000 of 40000000 gives 75, and a worn battery
// reading above its full value is capped at 100.
float battery_percent(const std::optional<std::vector<std::filesystem::path>>& batteries) {
  if (!batteries || batteries->empty()) return -1;
  const auto& b = batteries->front();
  for (const auto& [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
    const auto n = read_number(b / now), f = read_number(b / full);
    if (n && f && *f > 0) return static_cast<float>(std::min(1.0, *n / *f) * 100.0);
  }
  if (const auto c = read_number(b / "capacity")) return static_cast<float>(*c);
  return -1;
}

// A file of /proc read again from its start on a descriptor kept open: the kernel writes it anew
// at each read from offset 0, so a sample costs one read instead of an open, reads and a close.
std::string read_again(int& fd, const std::filesystem::path& p) {
  // The descriptor belongs to the caller and is opened once; after a failed open it stays
  // negative, so the next call tries again.
  if (fd < 0) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    // The offset is the length read so far, so each call starts at 0 without a seek. An error
    // midway returns what was already read.
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buf) break;  // the whole text came at once
  }
  return out;
}

}  // namespace

double round2(double v) noexcept { return std::round(v * 100.0) / 100.0; }

DeviceSampler::DeviceSampler(runtime::Clock& clock, SamplerSources sources)
    : clock_(clock), src_(std::move(sources)) {
  // The baseline for the first collect(), which would otherwise have no earlier count to subtract.
  read_cpu(read_again(stat_fd_, src_.root / "proc/stat"), cpu_busy_, cpu_total_);
  build_sensors();
}

DeviceSampler::~DeviceSampler() {
  if (stat_fd_ >= 0) ::close(stat_fd_);
  if (meminfo_fd_ >= 0) ::close(meminfo_fd_);
}

void DeviceSampler::build_sensors() {
  sensors_.clear();
  // Stamped before the early return below, so a device without a hwmon folder is looked at again
  // after 600 s, not at each sample.
  sensors_built_ = clock_.now();
  // The batteries come and go with the sensors' list: a battery plugged in shows within 600 s.
  batteries_ = list_batteries(src_.root);
  std::error_code ec;
  std::vector<std::filesystem::path> monitors;
  std::filesystem::directory_iterator it(src_.root / "sys/class/hwmon", ec);
  if (ec) return;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    monitors.push_back(it->path());
  }
  std::sort(monitors.begin(), monitors.end());
  for (const auto& m : monitors) {
    const std::string name = read_small(m / "name").value_or("");
    std::vector<std::filesystem::path> inputs;
    std::filesystem::directory_iterator files(m, ec);
    if (ec) continue;
    for (const auto end = std::filesystem::directory_iterator(); files != end; files.increment(ec)) {
      if (ec) break;
      const std::string f = files->path().filename().string();
      // "temp_input" is 10 characters, so a longer name has something between the two parts, as
      // "temp1_input" does.
      if (f.rfind("temp", 0) == 0 && f.size() > 10 && f.substr(f.size() - 6) == "_input") inputs.push_back(files->path());
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& in : inputs) {
      std::string f = in.filename().string();
      // Dropping the 6 characters of "_input" leads from "temp1_input" to its neighbour
      // "temp1_label"; without that file the monitor's name alone is the label.
      const auto own = read_small(m / (f.substr(0, f.size() - 6) + "_label"));
      std::string label = name;
      if (own && !own->empty()) label += (label.empty() ? "" : " ") + *own;
      sensors_.push_back(Sensor{std::move(label), in});
    }
  }
}

// Changes the CPU baseline, the descriptors and the sensor list without taking a lock, so calls on
// one sampler must not overlap.
DeviceFigures DeviceSampler::collect() {
  DeviceFigures d;
  std::uint64_t busy = 0, total = 0;
  if (read_cpu(read_again(stat_fd_, src_.root / "proc/stat"), busy, total)) {
    // Guards against division by zero and unsigned wrap when the counters stand still or step
    // back. From busy 150 of 1000 to 200 of 1200 the use is 50 / 200 = 25 %.
    if (total > cpu_total_ && busy >= cpu_busy_) {
      d.cpu_usage = static_cast<float>(static_cast<double>(busy - cpu_busy_) / static_cast<double>(total - cpu_total_) * 100.0);
    }
    // The baseline moves even when no figure came out, so the next sample measures from here.
    cpu_busy_ = busy;
    cpu_total_ = total;
  }

  const std::string mem = read_again(meminfo_fd_, src_.root / "proc/meminfo");
  const auto mem_total = meminfo_kib(mem, "MemTotal");
  const auto mem_avail = meminfo_kib(mem, "MemAvailable");
  // Both values are needed. With 16777216 KiB in total and 4194304 available, use is 75 % and
  // headroom 4 GiB.
  if (mem_total && mem_avail) {
    const double t = static_cast<double>(*mem_total) * 1024.0;
    const double a = static_cast<double>(*mem_avail) * 1024.0;
    d.ram_usage = t > 0 ? static_cast<float>((t - a) / t * 100.0) : 0.0f;
    d.ram_headroom_gb = round2(a / kGiB);
  }

  if (src_.storage) {
    if (const auto bytes = src_.storage()) d.storage_available_gb = round2(static_cast<double>(*bytes) / kGiB);
  }

  if (clock_.now() - sensors_built_ >= std::chrono::seconds(600)) build_sensors();
  std::optional<float> hottest;
  for (const auto& s : sensors_) {
    if (!counts(s.label)) continue;
    if (const auto milli = read_number(s.input)) {
      // hwmon gives thousandths of a degree: 45500 is 45.5 °C.
      const auto c = static_cast<float>(*milli / 1000.0);
      if (!hottest || c > *hottest) hottest = c;
    }
  }
  if (hottest) d.temperature_celsius = *hottest;

  d.timestamp = runtime::unix_seconds_with_fraction(clock_.wall_now());
  if (src_.gpu) d.gpu_usage = src_.gpu();
  // Charge and status are read anew at each sample, though the list of batteries may be up to 600
  // s old.
  d.battery_percent = battery_percent(batteries_);
  if (const auto p = power_of(batteries_)) d.power = std::string(*p);
  return d;
}

std::unique_ptr<DeviceSampler> new_device_sampler(runtime::Clock& clock, gpu_watch::GpuProbe probe,
                                                  std::function<std::optional<std::uint64_t>()> storage) {
  // Shared because std::function needs a copyable callable; the lambda's copy keeps the GPU
  // sources alive as long as the sampler holds it.
  auto gpu = std::make_shared<gpu_watch::GpuSources>(clock, probe);
  SamplerSources sources;
  sources.storage = std::move(storage);
  sources.gpu = [gpu] { return gpu->figure(); };
  return std::make_unique<DeviceSampler>(clock, std::move(sources));
}

}  // namespace vurn_core::telemetry::device
