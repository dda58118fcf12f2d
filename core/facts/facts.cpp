#include "core/facts/facts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/facts/port_holder.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::facts {

namespace {

constexpr const char* kTarget = "vurn_core::facts";
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string dotted(std::uint32_t host_order) {
  struct in_addr a {};
  a.s_addr = htonl(host_order);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<std::string> probe_route(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    std::uint32_t addr = ntohl(local.sin_addr.s_addr);
    if ((addr >> 24) != 127 && addr != 0) out = dotted(addr);
  }
  ::close(fd);
  return out;
}

bool is_private(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // n * 10 + d <= max, without overflow (a digit above a small limit included).
    if (d > max || n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool env_flag(std::optional<std::string_view> text) {
  if (!text) return false;
  std::string t = lower_ascii(trim(*text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::uint64_t max_request_bytes_of(std::optional<std::string_view> text) {
  std::uint64_t mib = kDefaultMaxRequestMib;
  if (text && !trim(*text).empty()) {
    auto n = parse_unsigned(trim(*text), UINT64_MAX);
    if (!n || *n == 0) {
      LOG_WARN(kTarget, "invalid request size override, using default", {"value", *text},
               {"default", kDefaultMaxRequestMib});
    } else {
      mib = *n;
    }
  }
  return saturating_mul(mib, kMiB);
}

std::optional<std::string> build_pin_of(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string pin = lower_ascii(trim(*text));
  if (pin.empty()) return std::nullopt;
  for (char c : pin) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return pin;
}

bool is_virtual_interface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"lo",  "docker", "br-", "veth",  "virbr",
                                                   "cni", "tun",    "tap", "vmnet", "utun"};
  for (auto p : kPrefixes)
    if (name.substr(0, p.size()) == p && name.size() >= p.size()) return true;
  return false;
}

std::optional<std::string> lowest_private_address(
    const std::vector<std::pair<std::string, std::uint32_t>>& interfaces) {
  std::optional<std::uint32_t> best;
  for (const auto& [name, addr] : interfaces) {
    if (is_virtual_interface(name) || !is_private(addr)) continue;
    if (!best || addr < *best) best = addr;
  }
  if (!best) return std::nullopt;
  return dotted(*best);
}

std::optional<std::string> advertise_address(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  for (const char* ip : {"192.0.2.1", "1.1.1.1"})
    if (auto a = probe_route(ip)) return a;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::uint32_t>> found;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    found.emplace_back(i->ifa_name, ntohl(sin->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return lowest_private_address(found);
}

Result<void, CoreError> check_port_free(std::string_view program, std::uint16_t port) {
  // A listener on ::1 alone lets 127.0.0.1 be bound: the port is another program's all the same.
  if (can_bind_loopback(port) && loopback_port_holders(port).free()) return {};
  return fail(CoreError::other(std::string(program) + " port " + std::to_string(port) +
                               " is already in use by another process"));
}

std::uint64_t total_memory_bytes() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  return saturating_mul(static_cast<std::uint64_t>(si.totalram), si.mem_unit ? si.mem_unit : 1);
}

int memory_fit_class_for(std::uint64_t total, std::uint64_t budget, const std::vector<ModelFit>& models) {
  int cls = total < 16 * kGiB ? 1 : total < 32 * kGiB ? 2 : 3;
  if (models.empty()) return cls;
  std::uint64_t need = 0;
  for (const auto& m : models) {
    std::uint64_t extra;
    if (m.need_worked_out) {
      extra = m.additional_need_bytes;
    } else {
      std::uint64_t ctx = m.context_tokens ? *m.context_tokens : 4096;
      extra = saturating_mul(m.size_bytes, ctx) / 20480;
    }
    need = saturating_add(need, saturating_add(m.size_bytes, extra));
  }
  return need > budget ? 0 : cls;
}

double unix_now_secs(const runtime::Clock& clock) { return runtime::unix_seconds_with_fraction(clock.wall_now()); }

}  // namespace vurn_core::facts
