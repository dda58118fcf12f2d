#include "core/engines/llm/backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::engines::llm::backend {

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm::backend";

// The port the system gives a listener bound to 127.0.0.1:0, or its error text.
Result<std::uint16_t, std::string> system_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  ::close(fd);
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// A number below `n` (n > 0) from the system's random source, which no other account can foretell.
std::uint32_t random_below(std::uint32_t n) {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    (void)RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

constexpr int kRandomPicks = 64;

// Ports of a range looked up in the socket table when none is free: a few hundred lookups at most.
constexpr std::uint32_t kLooksAtHolders = 256;

// Whether the socket table shows each port of `range` that the agent doesn't use itself (`map`,
// `avoid`) held by another account (only the first kLooksAtHolders of those are looked at).
bool held_by_another_account(PortRange range, const ModelPorts& map, const std::vector<std::uint16_t>& avoid) {
  std::uint32_t looked = 0;
  for (std::uint32_t p = range.first; p <= range.last && looked < kLooksAtHolders; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (std::find(avoid.begin(), avoid.end(), port) != avoid.end()) continue;
    if (std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second == port; })) continue;
    ++looked;
    if (!facts::loopback_port_holders(port).by_another_account()) return false;
  }
  return looked > 0;
}

}  // namespace

std::uint16_t current_backend_port(const Endpoint& endpoint, std::uint16_t configured) {
  return endpoint.port != 0 ? endpoint.port : configured;
}

void BackendPort::set_backend_port_note(std::optional<std::string> note) {
  tx_.send_if_modified([&](Endpoint& e) {
    if (e.note == note) return false;
    e.note = std::move(note);
    return true;
  });
}

void BackendPort::set_chosen_port(std::uint16_t port) {
  tx_.send_if_modified([&](Endpoint& e) {
    const Endpoint next{port, std::nullopt};
    if (e == next) return false;
    e = next;
    return true;
  });
}

bool port_free(std::uint16_t port) { return facts::check_port_free("", port).has_value(); }

Result<std::uint16_t, CoreError> choose_backend_port(BackendPort& backend) {
  const std::uint16_t port = backend.settings().backend_port;
  const bool pinned = backend.settings().backend_port_fixed;
  if (port_free(port)) {
    backend.set_chosen_port(port);
    return port;
  }
  if (pinned) {
    std::string text = "another program is using port " + std::to_string(port) +
                       ", which TESSARYN_LLM_BACKEND_PORT sets for Vurn's model engine";
    backend.set_backend_port_note(text);
    return fail(CoreError::other(std::move(text)));
  }
  auto other = system_port();
  if (!other) return fail(CoreError::other("no free port for Vurn's model engine: " + other.error()));
  LOG_WARN(kTarget, "another program is using the model engine's port; Vurn's runs on another", {"port", port},
           {"using", *other});
  backend.set_chosen_port(*other);
  return *other;
}

PortRange model_port_range(std::uint16_t base_port, std::optional<std::uint16_t> max_port) {
  if (max_port && *max_port >= base_port) return PortRange{base_port, *max_port};
  std::uint32_t last = std::min<std::uint32_t>(65535, base_port + kModelPortSpan - 1);
  std::uint32_t low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  if (base_port < low && last >= low) last = low - 1;
  return PortRange{base_port, static_cast<std::uint16_t>(last)};
}

Result<ModelPorts, CoreError> assign_model_ports(const std::vector<std::string>& aliases, ModelPorts previous,
                                                 PortRange range, std::vector<std::uint16_t> avoid) {
  ModelPorts map;
  for (auto& [alias, port] : previous)
    if (std::find(aliases.begin(), aliases.end(), alias) != aliases.end()) map.emplace(alias, port);
  auto usable = [&](std::uint32_t p) {
    if (std::find(avoid.begin(), avoid.end(), p) != avoid.end()) return false;
    if (std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second == p; })) return false;
    return port_free(static_cast<std::uint16_t>(p));
  };
  const std::uint32_t size = std::uint32_t{range.last} - range.first + 1;
  for (const auto& alias : aliases) {
    if (map.count(alias)) continue;
    std::optional<std::uint16_t> found;
    for (int pick = 0; pick < kRandomPicks && !found; ++pick) {
      const std::uint32_t p = range.first + random_below(size);
      if (usable(p)) found = static_cast<std::uint16_t>(p);
    }
    // Few free ports left: every one of the range is tried, from a random place on.
    for (std::uint32_t i = 0, from = random_below(size); i < size && !found; ++i) {
      const std::uint32_t p = range.first + (from + i) % size;
      if (usable(p)) found = static_cast<std::uint16_t>(p);
    }
    if (!found)
      return fail(CoreError::other(no_free_model_port(alias, range, held_by_another_account(range, map, avoid))));
    map.emplace(alias, *found);
  }
  return map;
}

std::string no_free_model_port(std::string_view alias, PortRange range, bool by_another_account) {
  const std::string ports =
      range.first == range.last
          ? "port " + std::to_string(range.first) + ", the only one of its range,"
          : "every port from " + std::to_string(range.first) + " to " + std::to_string(range.last);
  return "no free port for model " + std::string(alias) + ": " + ports + " is held" +
         (by_another_account ? " by another account's programs" : "") + "; set " + facts::kLlamaServerBasePortVar +
         " and " + facts::kLlamaServerMaxPortVar + " to a range of ports that are free";
}

Result<ModelPorts, CoreError> assign_model_ports(const BackendPort& backend, const std::vector<std::string>& aliases,
                                                 ModelPorts previous) {
  const PortSettings& settings = backend.settings();
  return assign_model_ports(aliases, std::move(previous),
                            model_port_range(settings.model_base_port, settings.model_max_port),
                            {settings.backend_port, backend.current_backend_port()});
}

}  // namespace vurn_core::engines::llm::backend
