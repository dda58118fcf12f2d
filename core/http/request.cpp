#include "core/http/request.hpp"

namespace vurn_core::http {

std::string_view to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::name_not_resolved: return "name not resolved";
    case ErrorKind::connection_refused: return "connection refused";
    case ErrorKind::host_unreachable: return "host unreachable";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::tls: return "tls failure";
    case ErrorKind::body_too_large: return "body too large";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::other: return "other";
  }
  return "other";
}

std::string ClientError::text() const {
  std::string out = message;
  for (const auto& c : causes) {
    if (c.empty() || out.find(c) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += c;
  }
  return out;
}

}  // namespace vurn_core::http
