#pragma once

// What the serving proxy remembers about other devices: the table of why a peer did not answer
// (one per serving proxy), the texts that explain it, and the refusal this device gives to
// another device that asks for a model it does not offer.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/serve/replies.hpp"

namespace vurn_core::serve {

enum class PeerTrouble : std::uint8_t { Refused = 0, Blocked = 1, Silent = 2 };

inline constexpr std::string_view kPeerGateHeader = "x-tavro-peer-gate";

// Why each peer, by endpoint text, did not answer its last attempt; an entry outlives the
// request that made it. Shared by the serving proxy's requests under its own lock.
class PeerTroubleTable {
 public:
  PeerTroubleTable() = default;
  PeerTroubleTable(const PeerTroubleTable&) = delete;
  PeerTroubleTable& operator=(const PeerTroubleTable&) = delete;

 private:
  friend void remember_peer_failure_kind(PeerTroubleTable& table, std::string_view endpoint,
                                         std::optional<PeerTrouble> trouble);
  friend std::optional<PeerTrouble> peer_failure_kind(const PeerTroubleTable& table, std::string_view endpoint);

  mutable std::mutex mu_;
  std::map<std::string, PeerTrouble, std::less<>> entries_;
};

// With a trouble the endpoint's entry is set, with none it goes.
void remember_peer_failure_kind(PeerTroubleTable& table, std::string_view endpoint,
                                std::optional<PeerTrouble> trouble);
std::optional<PeerTrouble> peer_failure_kind(const PeerTroubleTable& table, std::string_view endpoint);

// The host and port of an endpoint address: the port given, else the scheme's default (80 http
// and ws, 443 https and wss, 21 ftp); the whole text and 8100 when it has no host or no known
// default port.
std::pair<std::string, std::uint16_t> endpoint_host_port(std::string_view endpoint);
std::string peer_unreachable_message(std::string_view endpoint, PeerTrouble trouble);

// 503 with "x-tavro-peer-gate: model-not-offered", no body.
Reply model_not_offered_reply(const CorsContext& cors);

// The environment names a proxy for https:// URLs (as the HTTP client takes it).
bool https_proxy_configured();

}  // namespace vurn_core::serve
