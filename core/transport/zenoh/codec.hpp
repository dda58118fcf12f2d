#pragma once

// Zenoh 1.x wire messages (protocol version 0x09): the variable-length integers, the transport
// messages of a unicast link (Init, Open, Close, KeepAlive, Frame, Fragment) and the network
// messages a client exchanges with a router (Push with Put or Del, Declare). Decoders read from
// outside input: every length is checked against what is left, and a message that does not decode
// comes back as an error text, never as a read past the end. Extensions this code does not know
// are stepped over unless marked mandatory; a mandatory unknown one makes the message undecodable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::transport::zenoh::codec {

inline constexpr std::uint8_t kVersion = 0x09;
inline constexpr std::uint8_t kDefaultResolution = 0x0a;  // 32-bit frame and request numbers
inline constexpr std::uint16_t kDefaultBatch = 65535;

enum class WhatAmI : std::uint8_t { Router = 0, Peer = 1, Client = 2 };

// ---- primitives ---------------------------------------------------------------------------

// Appends `v` in the minimal variable-length form (at most 9 bytes).
void put_vle(std::string& out, std::uint64_t v);
// Reads one variable-length integer at `pos`, advancing it; none when the bytes end first.
std::optional<std::uint64_t> get_vle(std::string_view in, std::size_t& pos);

// A ZenohId as shown to people: the little-endian number in lower-case hex, no leading zeros.
std::string zid_text(std::string_view zid_bytes);

// The user-password proof: HMAC-SHA3-256 keyed with the nonce's 8 little-endian bytes over the
// password.
std::string usrpwd_hmac(std::uint64_t nonce, std::string_view password);

// The frame sequence-number mask of a resolution byte's low two bits.
std::uint32_t sn_mask(std::uint8_t resolution);

// ---- transport messages -------------------------------------------------------------------

struct InitSyn {
  std::uint8_t version = kVersion;
  WhatAmI whatami = WhatAmI::Client;
  std::string zid;  // 1..16 bytes
  std::uint8_t resolution = kDefaultResolution;
  std::uint16_t batch_size = kDefaultBatch;
  bool usrpwd = false;  // Auth extension announcing user-password authentication
  std::uint64_t patch = 0;
};

struct InitAck {
  std::uint8_t version = kVersion;
  WhatAmI whatami = WhatAmI::Router;
  std::string zid;
  std::uint8_t resolution = kDefaultResolution;
  std::uint16_t batch_size = kDefaultBatch;
  std::string cookie;
  std::optional<std::uint64_t> usrpwd_nonce;
  std::uint64_t patch = 0;
};

struct UsrPwdProof {
  std::string user;
  std::string hmac;
};

struct OpenSyn {
  std::uint64_t lease_ms = 10000;
  std::uint64_t initial_sn = 0;
  std::string cookie;
  std::optional<UsrPwdProof> usrpwd;
};

struct OpenAck {
  std::uint64_t lease_ms = 10000;
  std::uint64_t initial_sn = 0;
  bool auth = false;  // the Auth extension was present
};

struct Close {
  std::uint8_t reason = 0;
  bool session = true;
};

struct KeepAlive {};

// ---- network messages ---------------------------------------------------------------------

// A key on the wire: a numeric scope (0: none) plus a suffix. `sender_mapping`: the scope is an id
// the sender of the message declared.
struct WireExpr {
  std::uint16_t scope = 0;
  std::string suffix;
  bool sender_mapping = false;
  bool operator==(const WireExpr&) const = default;
};

// A put's or a delete's timestamp: the time (an NTP64 value) and the id of the clock's owner.
struct Timestamp {
  std::uint64_t time = 0;
  std::string zid;  // 1..16 bytes
  bool operator==(const Timestamp&) const = default;
};
// A put's encoding: the id of a known encoding and an optional schema text.
struct Encoding {
  std::uint32_t id = 0;
  std::optional<std::string> schema;  // at most 255 bytes
  bool operator==(const Encoding&) const = default;
};

// A Put (or a Del). What it carries besides the payload is kept as it came, so that it can be
// passed on whole: the timestamp, the encoding (puts only) and the attachment.
struct Push {
  WireExpr key;
  bool del = false;
  std::string payload;
  std::optional<Timestamp> timestamp;
  std::optional<Encoding> encoding;
  std::optional<std::string> attachment;
};
struct DeclareKeyExpr {
  std::uint16_t id = 0;
  WireExpr expr;
};
struct UndeclareKeyExpr {
  std::uint16_t id = 0;
};
struct DeclareSubscriber {
  std::uint32_t id = 0;
  WireExpr expr;
};
struct UndeclareSubscriber {
  std::uint32_t id = 0;
};
// A message read in full and left alone (interests, queries, replies, queryables, tokens...).
struct Stepped {
  std::uint8_t id = 0;
};

using NetworkMessage =
    std::variant<Push, DeclareKeyExpr, UndeclareKeyExpr, DeclareSubscriber, UndeclareSubscriber, Stepped>;

struct Frame {
  bool reliable = true;
  std::uint32_t sn = 0;
  std::vector<NetworkMessage> messages;
};

struct Fragment {
  bool reliable = true;
  bool more = false;
  bool first = false;
  bool drop = false;
  std::uint32_t sn = 0;
  std::string payload;
};

// An OAM message or one of a kind a unicast client never gets (Join): nothing to act on. A batch
// that holds a kind unknown to this code ends there.
struct Ignored {
  std::uint8_t id = 0;
};

using TransportMessage =
    std::variant<InitSyn, InitAck, OpenSyn, OpenAck, Close, KeepAlive, Frame, Fragment, Ignored>;

// ---- encoding (each appends one message to `out`) ------------------------------------------

void encode(std::string& out, const InitSyn& m);
void encode(std::string& out, const InitAck& m);
void encode(std::string& out, const OpenSyn& m);
void encode(std::string& out, const OpenAck& m);
void encode(std::string& out, const Close& m);
void encode(std::string& out, const KeepAlive& m);
// A frame's header; its network messages follow it in the same batch.
void encode_frame_header(std::string& out, bool reliable, std::uint32_t sn);
void encode(std::string& out, const Fragment& m);

void encode(std::string& out, const Push& m);  // a Put (or a Del) with what it carries
void encode(std::string& out, const DeclareKeyExpr& m);
void encode(std::string& out, const UndeclareKeyExpr& m);
void encode(std::string& out, const DeclareSubscriber& m);
void encode(std::string& out, const UndeclareSubscriber& m);

// The batch bodies that carry one encoded network message on the reliable channel (or the
// best-effort one): one frame when it fits `max_body` bytes, else fragments (the first one marked
// as such when `mark_first`). Each batch takes the next sequence number of the channel from
// `next_sn`, which wraps at `mask`.
std::vector<std::string> message_batches(std::string_view message, std::size_t max_body, std::uint32_t& next_sn,
                                         std::uint32_t mask, bool mark_first, bool reliable = true);

// A batch on a stream link: the 2-byte little-endian length, then the body.
std::string with_length_prefix(std::string_view body);

// ---- decoding -----------------------------------------------------------------------------

// Every message of one batch (the body after the length prefix), in order.
Result<std::vector<TransportMessage>, CoreError> decode_batch(std::string_view batch);
// One network message filling `bytes` (a reassembled fragmented message).
Result<NetworkMessage, CoreError> decode_network_message(std::string_view bytes);

}  // namespace vurn_core::transport::zenoh::codec
