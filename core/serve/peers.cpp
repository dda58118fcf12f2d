#include "core/serve/peers.hpp"

#include <cctype>

#include "core/facts/facts.hpp"
#include "core/http/client.hpp"

namespace vurn_core::serve {

namespace {
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}
}  // namespace

void remember_peer_failure_kind(PeerTroubleTable& t, std::string_view endpoint, std::optional<PeerTrouble> trouble) {
  std::lock_guard lk(t.mu_);
  if (trouble) {
    t.entries_.insert_or_assign(std::string(endpoint), *trouble);
  } else if (auto it = t.entries_.find(endpoint); it != t.entries_.end()) {
    t.entries_.erase(it);
  }
}

std::optional<PeerTrouble> peer_failure_kind(const PeerTroubleTable& t, std::string_view endpoint) {
  std::lock_guard lk(t.mu_);
  auto it = t.entries_.find(endpoint);
  if (it == t.entries_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::string, std::uint16_t> endpoint_host_port(std::string_view endpoint) {
  const auto whole = std::pair<std::string, std::uint16_t>{std::string(endpoint), 8100};
  auto colon = endpoint.find(':');
  if (colon == std::string_view::npos || !is_scheme(endpoint.substr(0, colon))) return whole;
  std::string scheme(endpoint.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = endpoint.substr(colon + 1);
  if (!rest.starts_with("//")) return whole;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return whole;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port_text = rest.substr(c + 1);
  }
  if (host.empty()) return whole;
  std::string host_text(host);
  for (auto& c : host_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port_text.empty()) {
    auto port = facts::parse_unsigned(port_text, 65535);
    if (!port) return whole;
    return {host_text, static_cast<std::uint16_t>(*port)};
  }
  auto def = default_port(scheme);
  if (!def) return whole;
  return {host_text, *def};
}

std::string peer_unreachable_message(std::string_view endpoint, PeerTrouble trouble) {
  auto [host, port] = endpoint_host_port(endpoint);
  const std::string p = std::to_string(port);
  switch (trouble) {
    case PeerTrouble::Refused:
      return "the other computer at " + host +
             " turned the connection away: check that Tessaryn Vurn is running there with sharing on, and that its "
             "firewall allows port " +
             p;
    case PeerTrouble::Blocked:
      return "couldn't reach the other computer at " + host +
             " on your network: if it's on, check that its firewall allows port " + p + " from this computer.";
    case PeerTrouble::Silent:
      return "the other computer at " + host +
             " isn't answering: it may be off, asleep or on another network, or its firewall may block port " + p;
  }
  return {};
}

Reply model_not_offered_reply(const CorsContext& cors) {
  Reply r;
  r.status = 503;
  r.headers.set(std::string(kPeerGateHeader), "model-not-offered");
  add_cors_headers(cors, r.headers);
  return r;
}

bool https_proxy_configured() { return http::environment_https_proxy().has_value(); }

}  // namespace vurn_core::serve
