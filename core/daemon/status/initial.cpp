#include "core/daemon/status/initial.hpp"

#include <unistd.h>

#include <cstring>

#include "core/foundation/version.hpp"
#include "core/status/ipc/messages.hpp"

namespace vurn_core::daemon::status {

using vurn_core::status::Phase;

std::optional<std::string> hostname_from_buffer(const char (&buf)[256]) {
  const void* zero = std::memchr(buf, 0, sizeof(buf));
  const std::size_t n = zero ? static_cast<const char*>(zero) - buf : sizeof(buf);
  std::string name(buf, n);
  if (name.empty() || !vurn_core::status::ipc::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> read_hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) return std::nullopt;
  return hostname_from_buffer(buf);
}

StatusSnapshot initial_status_snapshot(std::uint16_t serve_port) {
  StatusSnapshot s;
  s.version = std::string(agent_version());
  s.edition = "headless";
  s.phase = Phase::NeedsSetup;
  s.hostname = read_hostname();
  s.serve_port = serve_port;
  return s;
}

}  // namespace vurn_core::daemon::status
