// Encodes and decodes the Zenoh wire messages, each message's writer beside its reader, in the protocol's
// order: the primitives and the stream framing, the transport messages, then the network messages frames carry.
#include "core/transport/zenoh/codec.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/core.h>

#include <algorithm>
#include <initializer_list>
#include <type_traits>

namespace vurn_core::transport::zenoh::codec {

namespace {

// Message ids (low five bits of a header).
constexpr std::uint8_t kOam = 0x00, kInit = 0x01, kOpen = 0x02, kClose = 0x03, kKeepAlive = 0x04, kFrame = 0x05,
                       kFragment = 0x06;
// These ids form one unbroken range, 0x19 to 0x1f, above the transport ids; is_network_header
// depends on that to tell where a frame's messages stop.
constexpr std::uint8_t kNetInterest = 0x19, kNetResponseFinal = 0x1a, kNetResponse = 0x1b, kNetRequest = 0x1c,
                       kNetPush = 0x1d, kNetDeclare = 0x1e, kNetOam = 0x1f;
// The same top bit serves twice: in a message header it announces an extension chain, in an
// extension header it says that another extension follows.
constexpr std::uint8_t kZ = 0x80;

// Extension headers (with the "more" bit cleared).
constexpr std::uint8_t kExtAuth = 0x43, kExtPatch = 0x27, kExtFrameQos = 0x31, kExtFirst = 0x02, kExtDrop = 0x03;
// Bits 5 and 6 of an extension header give its encoding, so these three differ in shape: 0x02 has
// no body, 0x22 carries an integer and 0x42 carries bytes.
constexpr std::uint8_t kAuthUsrPwdUnit = 0x02, kAuthUsrPwdNonce = 0x22, kAuthUsrPwdProof = 0x42;
// An extension with this bit must be understood by the reader: read_exts rejects the message when
// such a header is not in its `known` list.
constexpr std::uint8_t kMandatory = 0x10;
// The Auth body that announces user-password authentication: its unit extension alone.
constexpr std::string_view kUsrPwdUnitBody = "\x02";

// Thrown by the readers at any depth and turned into a CoreError by `decoded`, so a reader must
// run inside `decoded` for the fault to reach the caller as a Result.
struct Malformed {
  std::string what;
};

[[noreturn]] void malformed(std::string what) { throw Malformed{std::move(what)}; }

// A cursor over bytes it does not own. The views it hands out point into the caller's buffer,
// which is why the readers copy into std::string whatever a decoded message keeps. `pos_` stays at
// or below the buffer's size.
class In {
 public:
  explicit In(std::string_view b) : b_(b) {}
  bool empty() const { return pos_ >= b_.size(); }
  // Holds the bounds check for single bytes; u8 relies on it before it advances.
  std::uint8_t peek() const {
    if (empty()) malformed("message ends early");
    return static_cast<std::uint8_t>(b_[pos_]);
  }
  std::uint8_t u8() {
    std::uint8_t v = peek();
    ++pos_;
    return v;
  }
  // `max` is what makes the callers' narrowing casts lossless: a value read with k16 fits a
  // uint16_t, one read with k32 a uint32_t.
  std::uint64_t vle(std::uint64_t max, const char* what) {
    auto v = get_vle(b_, pos_);
    if (!v) malformed(fmt::format("{} ends early", what));
    if (*v > max) malformed(fmt::format("{} out of range", what));
    return *v;
  }
  std::string_view take(std::size_t n, const char* what) {
    // Compares with what is left rather than computing `pos_ + n`, which could wrap for a huge
    // length taken from the wire. The subtraction cannot wrap because `pos_` does not pass the
    // end.
    if (n > b_.size() - pos_) malformed(fmt::format("{} longer than the message", what));
    auto s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A length-prefixed byte array whose length fits `max`.
  std::string_view array(std::uint64_t max, const char* what) {
    auto n = vle(max, what);
    return take(static_cast<std::size_t>(n), what);
  }
  std::string_view rest() {
    auto s = b_.substr(pos_);
    pos_ = b_.size();
    return s;
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Upper bounds for In::vle and In::array, named by bit width.
constexpr std::uint64_t k16 = 0xffff, k32 = 0xffffffff, k64 = ~std::uint64_t{0};

// One extension as read.
struct Ext {
  std::uint8_t header = 0;  // without the more bit
  std::uint64_t value = 0;  // Z64
  std::string_view body;    // ZBuf
};

// Reads an extension chain; `known` lists the headers the message understands. Unknown ones are
// dropped, unless mandatory.
template <class F>
void read_exts(In& in, std::initializer_list<std::uint8_t> known, F&& on_ext) {
  for (;;) {
    const std::uint8_t h = in.u8();
    Ext e;
    e.header = h & 0x7f;
    // The encoding bits are enough to step over an extension whose meaning is unknown. For example
    // 0x27 gives 1, an integer, and 0x43 gives 2, a length-prefixed body.
    switch ((h >> 5) & 0x03) {
      case 0: break;
      case 1: e.value = in.vle(k64, "extension value"); break;
      case 2: e.body = in.array(k32, "extension body"); break;
      default: malformed(fmt::format("extension 0x{:02x} has a reserved encoding", e.header));
    }
    // A header must match in full, encoding and mandatory bit included. A repeated extension calls
    // `on_ext` again, so for a handler that assigns, the last one wins.
    if (std::find(known.begin(), known.end(), e.header) != known.end()) {
      on_ext(e);
    } else if (e.header & kMandatory) {
      malformed(fmt::format("unknown mandatory extension 0x{:02x}", e.header));
    }
    if (!(h & kZ)) return;
  }
}

// The extension chain of a message whose header `h` announces one (its Z flag).
template <class F>
void read_exts_if(In& in, std::uint8_t h, std::initializer_list<std::uint8_t> known, F&& on_ext) {
  if (h & kZ) read_exts(in, known, on_ext);
}
void skip_exts_if(In& in, std::uint8_t h, std::initializer_list<std::uint8_t> known) {
  read_exts_if(in, h, known, [](const Ext&) {});
}

// When `e` is the Auth extension: the extensions nested in its body, of which `on_auth` takes `known`.
template <class F>
void read_auth(const Ext& e, std::uint8_t known, F&& on_auth) {
  if (e.header != kExtAuth) return;
  // A cursor of its own confines the nested chain to the Auth body, so a bad length inside cannot
  // run into the rest of the message. An empty body is accepted as carrying no nested extension.
  In inner(e.body);
  if (!inner.empty()) read_exts(inner, {known}, on_auth);
}

// An OAM message, of the transport or the network layer: stepped over, its extensions as `known` allows.
void skip_oam(In& in, std::uint8_t h, std::initializer_list<std::uint8_t> known) {
  in.vle(k16, "oam id");
  skip_exts_if(in, h, known);
  // The header's bits 5 and 6 describe the OAM body as they do an extension's: 1 is an integer, 2
  // a byte array. Other values are taken to have no body.
  switch ((h >> 5) & 0x03) {
    case 1: in.vle(k64, "oam body"); break;
    case 2: in.array(k32, "oam body"); break;
    default: break;
  }
}

void put_u16le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_array(std::string& out, std::string_view bytes) {
  put_vle(out, bytes.size());
  out.append(bytes);
}
void put_byte(std::string& out, std::uint8_t b) { out.push_back(static_cast<char>(b)); }

// What `read` reads, or the fault that made the bytes undecodable.
template <class F>
auto decoded(F&& read) -> Result<decltype(read()), CoreError> {
  // A fault discards everything `read` had built so far, so callers get a complete result or an
  // error. Exceptions other than Malformed pass through.
  try {
    return read();
  } catch (const Malformed& m) {
    return fail(CoreError::other(m.what));
  }
}

}  // namespace

// ---- primitives and the stream framing

void put_vle(std::string& out, std::uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xac
  // 0x02. Eight such bytes cover 56 bits, and a ninth holds the remaining eight whole, without a
  // continuation bit.
  for (int i = 0; i < 8; ++i) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      return;
    }
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));  // the ninth byte carries eight bits
}

// Works on a copy of the position and stores it back on success, so input that ends early gives
// nullopt and leaves `pos` where it was.
std::optional<std::uint64_t> get_vle(std::string_view in, std::size_t& pos) {
  std::uint64_t v = 0;
  std::size_t p = pos;
  for (int i = 0; i < 9; ++i) {
    if (p >= in.size()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(in[p++]);
    // The ninth byte is taken whole, its top bit being data here; this also ends the loop, so no
    // encoding is longer than nine bytes.
    if (i == 8) {
      v |= static_cast<std::uint64_t>(b) << 56;
      break;
    }
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
  }
  pos = p;
  return v;
}

// The id is stored least significant byte first, so the bytes are printed in reverse and leading
// zeros dropped: the bytes 0x34 0x02 read "234". An id without a nonzero digit gives "0".
std::string zid_text(std::string_view zid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto it = zid.rbegin(); it != zid.rend(); ++it) {
    const auto b = static_cast<std::uint8_t>(*it);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : out.substr(first);
}

// The nonce is the HMAC key, as eight little-endian bytes whatever the host's byte order, and the
// password is the message. The result is the raw digest, not hex text.
std::string usrpwd_hmac(std::uint64_t nonce, std::string_view password) {
  unsigned char key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(nonce >> (8 * i));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha3_256(), key, sizeof key, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
       mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The low two bits of the resolution select sequence numbers of 7, 14, 28 or 32 bits; higher bits
// are ignored here. The mask has its low bits all set, so `(sn + 1) & mask` wraps to 0 after the
// largest number.
std::uint32_t sn_mask(std::uint8_t resolution) {
  switch (resolution & 0x03) {
    case 0: return 0x7f;
    case 1: return 0x3fff;
    case 2: return 0x0fffffff;
    default: return 0xffffffff;
  }
}

// The prefix is two little-endian bytes and does not count itself: a 300-byte body starts with
// 0x2c 0x01. The body must be at most 65535 bytes for the prefix to state its size.
std::string with_length_prefix(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  put_u16le(out, static_cast<std::uint16_t>(body.size()));
  out.append(body);
  return out;
}

// ---- INIT
namespace {

// None of these has the mandatory bit, so the list decides merely which extensions reach the
// callback; there, those other than the patch level and Auth have no effect.
constexpr std::initializer_list<std::uint8_t> kInitExts = {0x01, 0x21, 0x42,      kExtAuth, 0x44,
                                                           0x05, 0x06, kExtPatch, 0x48};

// An InitSyn or an InitAck: the version, the sender's kind and zid, the sizes when given, the
// cookie (InitAck only), then the extensions: the patch level, and within Auth the one extension
// `auth_ext` of this side of the handshake, given to `on_auth`.
template <class M, class F>
M read_init_as(In& in, std::uint8_t h, std::uint8_t auth_ext, F&& on_auth) {
  M m;
  m.version = in.u8();
  // One byte packs the kind in its low two bits and the zid's length minus one in the high four:
  // 0x31 means kind 1 and a zid of 4 bytes, and 0xf in the high half gives the maximum of 16.
  const std::uint8_t b = in.u8();
  if ((b & 0x03) == 0x03) malformed("invalid WhatAmI");
  m.whatami = static_cast<WhatAmI>(b & 0x03);
  m.zid = std::string(in.take((b >> 4) + 1, "zid"));
  // Without this flag the sizes keep the values `M` starts with; encode_init leaves them out when
  // both are the defaults.
  if (h & 0x40) {
    m.resolution = in.u8();
    // Read in its own statement because the operands of `|` have no fixed evaluation order; two
    // reads in one expression could swap the bytes.
    const std::uint8_t lo = in.u8();
    m.batch_size = static_cast<std::uint16_t>(lo | (in.u8() << 8));
  }
  if constexpr (std::is_same_v<M, InitAck>) m.cookie = std::string(in.array(k16, "cookie"));
  read_exts_if(in, h, kInitExts, [&](const Ext& e) {
    if (e.header == kExtPatch) m.patch = e.value;
    read_auth(e, auth_ext, [&](const Ext& a) { on_auth(m, a); });
  });
  return m;
}

TransportMessage read_init(In& in, std::uint8_t h) {
  // Bit 0x20 marks the InitAck. The two sides use different Auth extensions: the Syn merely
  // announces the method, the Ack answers with the nonce that the password proof is keyed with.
  if (h & 0x20)
    return read_init_as<InitAck>(in, h, kAuthUsrPwdNonce, [](auto& m, const Ext& a) { m.usrpwd_nonce = a.value; });
  return read_init_as<InitSyn>(in, h, kAuthUsrPwdUnit, [](auto& m, const Ext&) { m.usrpwd = true; });
}

template <class M>
void encode_init(std::string& out, const M& m, std::string_view auth) {
  constexpr bool ack = std::is_same_v<M, InitAck>;
  // The two sizes share one flag, so a change in either one writes both.
  const bool sizes = m.resolution != kDefaultResolution || m.batch_size != kDefaultBatch;
  const bool exts = !auth.empty() || m.patch != 0;
  put_byte(out, kInit | (ack ? 0x20 : 0) | (sizes ? 0x40 : 0) | (exts ? kZ : 0));
  put_byte(out, m.version);
  const std::size_t zid_size = m.zid.empty() ? 1 : m.zid.size();
  put_byte(out, static_cast<std::uint8_t>(((zid_size - 1) << 4) | static_cast<std::uint8_t>(m.whatami)));
  out.append(m.zid);
  if (sizes) {
    put_byte(out, m.resolution);
    put_u16le(out, m.batch_size);
  }
  if constexpr (ack) put_array(out, m.cookie);
  if (!auth.empty()) {
    // The "more" bit is set here only when the patch extension follows; otherwise the reader would
    // look for another extension past the end of the chain.
    put_byte(out, kExtAuth | (m.patch != 0 ? kZ : 0));
    put_array(out, auth);
  }
  if (m.patch != 0) {
    put_byte(out, kExtPatch);
    put_vle(out, m.patch);
  }
}

}  // namespace

void encode(std::string& out, const InitSyn& m) { encode_init(out, m, m.usrpwd ? kUsrPwdUnitBody : ""); }

void encode(std::string& out, const InitAck& m) {
  std::string auth;
  // The nonce's presence decides, not its value, so a nonce of 0 is still sent.
  if (m.usrpwd_nonce) {
    put_byte(auth, kAuthUsrPwdNonce);
    put_vle(auth, *m.usrpwd_nonce);
  }
  encode_init(out, m, auth);
}

// ---- OPEN
namespace {

constexpr std::initializer_list<std::uint8_t> kOpenExts = {0x01, kExtAuth, 0x44, 0x04, 0x05, 0x06, 0x22, 0x27};

TransportMessage read_open(In& in, std::uint8_t h) {
  // The lease travels in seconds when flag 0x40 is set and in milliseconds otherwise; callers see
  // milliseconds. The check before the multiplication keeps a huge value in seconds from wrapping
  // to a short lease.
  std::uint64_t lease = in.vle(k64, "lease");
  if (h & 0x40) {
    if (lease > k64 / 1000) malformed("lease out of range");
    lease *= 1000;
  }
  const std::uint64_t sn = in.vle(k64, "initial sn");
  if (h & 0x20) {
    OpenAck m{.lease_ms = lease, .initial_sn = sn};
    // Just the presence of Auth is recorded; its body is not opened.
    read_exts_if(in, h, kOpenExts, [&](const Ext& e) { m.auth = m.auth || e.header == kExtAuth; });
    return m;
  }
  // The fields are initialized in the order written, which braces guarantee, so the cookie is read
  // right after the sequence number and before the extensions.
  OpenSyn m{.lease_ms = lease, .initial_sn = sn, .cookie = std::string(in.array(k16, "cookie"))};
  read_exts_if(in, h, kOpenExts, [&](const Ext& e) {
    read_auth(e, kAuthUsrPwdProof, [&](const Ext& a) {
      In proof(a.body);
      // The proof is two length-prefixed arrays, user then hmac, and the braces keep the two reads
      // in that order.
      m.usrpwd = UsrPwdProof{std::string(proof.array(k32, "user")), std::string(proof.array(k32, "hmac"))};
    });
  });
  return m;
}

template <class M>
void encode_open(std::string& out, const M& m, std::string_view auth) {
  constexpr bool ack = std::is_same_v<M, OpenAck>;
  // Whole seconds use the shorter form: 10000 ms is sent as 10 with flag 0x40, 2500 ms as 2500
  // without it.
  const bool seconds = m.lease_ms % 1000 == 0;
  put_byte(out, kOpen | (ack ? 0x20 : 0) | (seconds ? 0x40 : 0) | (auth.empty() ? 0 : kZ));
  put_vle(out, seconds ? m.lease_ms / 1000 : m.lease_ms);
  put_vle(out, m.initial_sn);
  if constexpr (!ack) put_array(out, m.cookie);
  if (!auth.empty()) {
    put_byte(out, kExtAuth);
    put_array(out, auth);
  }
}

}  // namespace

void encode(std::string& out, const OpenSyn& m) {
  std::string auth;
  if (m.usrpwd) {
    // Built from the inside out, since each enclosing length must be known before it is written:
    // user and hmac form the proof, the proof is the body of one extension, and that extension is
    // the body of Auth.
    std::string proof;
    put_array(proof, m.usrpwd->user);
    put_array(proof, m.usrpwd->hmac);
    put_byte(auth, kAuthUsrPwdProof);
    put_array(auth, proof);
  }
  encode_open(out, m, auth);
}

void encode(std::string& out, const OpenAck& m) { encode_open(out, m, m.auth ? kUsrPwdUnitBody : ""); }

// ---- KEEP_ALIVE (read in decode_batch: a header and its extensions)

void encode(std::string& out, const KeepAlive&) { put_byte(out, kKeepAlive); }

// ---- CLOSE
namespace {

Close read_close(In& in, std::uint8_t h) {
  // The session flag sits in the header and the reason is the byte after it, ahead of any
  // extensions.
  const Close c{.reason = in.u8(), .session = (h & 0x20) != 0};
  skip_exts_if(in, h, {});
  return c;
}

}  // namespace

void encode(std::string& out, const Close& m) {
  put_byte(out, kClose | (m.session ? 0x20 : 0));
  put_byte(out, m.reason);
}

// ---- FRAME
namespace {

NetworkMessage read_network(In& in);

// A frame states neither a length nor a message count. It ends at the batch's end or at the first
// header outside this range, which decode_batch then reads as the next transport message.
bool is_network_header(std::uint8_t h) { return (h & 0x1f) >= kNetInterest && (h & 0x1f) <= kNetOam; }

Frame read_frame(In& in, std::uint8_t h) {
  // The sequence number comes before the extensions, and the network messages follow those.
  Frame f{.reliable = (h & 0x20) != 0, .sn = static_cast<std::uint32_t>(in.vle(k32, "sn"))};
  skip_exts_if(in, h, {kExtFrameQos});
  while (!in.empty() && is_network_header(in.peek())) f.messages.push_back(read_network(in));
  return f;
}

}  // namespace

// Writes the header alone; the caller appends encoded network messages directly after it. No
// extension flag is set, so nothing may come between the two.
void encode_frame_header(std::string& out, bool reliable, std::uint32_t sn) {
  put_byte(out, kFrame | (reliable ? 0x20 : 0));
  put_vle(out, sn);
}

// ---- FRAGMENT
namespace {

Fragment read_fragment(In& in, std::uint8_t h) {
  Fragment f{
      .reliable = (h & 0x20) != 0, .more = (h & 0x40) != 0, .sn = static_cast<std::uint32_t>(in.vle(k32, "sn"))};
  // The first and drop markers have no body: their presence is the whole message.
  read_exts_if(in, h, {kExtFrameQos, kExtFirst, kExtDrop}, [&](const Ext& e) {
    if (e.header == kExtFirst) f.first = true;
    if (e.header == kExtDrop) f.drop = true;
  });
  // A fragment has no payload length and takes everything left in the batch, so it has to be the
  // last message there.
  f.payload = std::string(in.rest());
  return f;
}

}  // namespace

void encode(std::string& out, const Fragment& m) {
  const bool exts = m.first || m.drop;
  put_byte(out, kFragment | (m.reliable ? 0x20 : 0) | (m.more ? 0x40 : 0) | (exts ? kZ : 0));
  put_vle(out, m.sn);
  // When both markers are sent, the first carries the "more" bit that leads the reader to the
  // second.
  if (m.first) put_byte(out, kExtFirst | (m.drop ? kZ : 0));
  if (m.drop) put_byte(out, kExtDrop);
  out.append(m.payload);
}

// Returns one batch per element, in sending order, and advances `next_sn` once for each. With
// `max_body` 100, a 93-byte message fits one frame, while 200 bytes become fragments of 93, 93 and
// 14 and move `next_sn` from 10 to 13.
std::vector<std::string> message_batches(std::string_view message, std::size_t max_body, std::uint32_t& next_sn,
                                         std::uint32_t mask, bool mark_first, bool reliable) {
  std::vector<std::string> out;
  auto take_sn = [&] {
    const std::uint32_t sn = next_sn;
    // Wraps within the negotiated width: under mask 0x7f, 127 is followed by 0.
    next_sn = (next_sn + 1) & mask;
    return sn;
  };
  // A header is at most one byte, five of sequence number and one of extension.
  constexpr std::size_t kHeaderRoom = 7;
  if (message.size() + kHeaderRoom <= max_body) {
    encode_frame_header(out.emplace_back(), reliable, take_sn());
    out.back().append(message);
    return out;
  }
  // The fallback of 1 keeps the subtraction from wrapping and the loop below advancing when
  // `max_body` leaves no room beyond the header.
  const std::size_t chunk = max_body > kHeaderRoom ? max_body - kHeaderRoom : 1;
  for (std::size_t at = 0; at < message.size(); at += chunk) {
    // `more` is set on each fragment but the last, which tells the receiver that the message is
    // complete. `drop` is left at its default, so the header stays within the one extension byte
    // that kHeaderRoom allows.
    const Fragment f{.reliable = reliable,
                     .more = at + chunk < message.size(),
                     .first = mark_first && at == 0,
                     .sn = take_sn(),
                     .payload = std::string(message.substr(at, chunk))};
    encode(out.emplace_back(), f);
  }
  return out;
}

// ---- a batch of transport messages

Result<std::vector<TransportMessage>, CoreError> decode_batch(std::string_view batch) {
  return decoded([&] {
    std::vector<TransportMessage> out;
    In in(batch);
    // Messages follow one another with no separator, so each reader has to consume exactly its own
    // bytes. A fault in a later message fails the whole batch, the messages already read included.
    while (!in.empty()) {
      const std::uint8_t h = in.u8();
      switch (h & 0x1f) {
        case kOam:
          skip_oam(in, h, {});
          out.push_back(Ignored{kOam});
          break;
        case kInit: out.push_back(read_init(in, h)); break;
        case kOpen: out.push_back(read_open(in, h)); break;
        case kClose: out.push_back(read_close(in, h)); break;
        case kKeepAlive:
          skip_exts_if(in, h, {});
          out.push_back(KeepAlive{});
          break;
        case kFrame: out.push_back(read_frame(in, h)); break;
        case kFragment: out.push_back(read_fragment(in, h)); break;
        default:
          // Nothing tells where an unknown message ends: the rest of the batch goes with it.
          out.push_back(Ignored{static_cast<std::uint8_t>(h & 0x1f)});
          return out;
      }
    }
    return out;
  });
}

// ---- network messages: the wire expression
namespace {

// Of these, 0x33 has the mandatory bit; without its entry, messages carrying it would be rejected
// as malformed.
constexpr std::initializer_list<std::uint8_t> kNetExts = {0x21, 0x42, 0x33};

// A key is a numeric scope plus an optional text suffix. Scope 0 stands for no declared key, so it
// needs a suffix; a nonzero scope may stand alone.
WireExpr read_wire_expr(In& in, bool has_suffix, bool sender_mapping) {
  WireExpr w{.scope = static_cast<std::uint16_t>(in.vle(k16, "key scope")), .sender_mapping = sender_mapping};
  if (has_suffix) w.suffix = std::string(in.array(k16, "key suffix"));
  if (w.scope == 0 && w.suffix.empty()) malformed("empty key expression");
  return w;
}

void put_wire_expr(std::string& out, const WireExpr& w) {
  put_vle(out, w.scope);
  if (!w.suffix.empty()) put_array(out, w.suffix);
}

// Must agree with put_wire_expr: 0x20 is set exactly when a suffix is written, or the reader would
// misplace what follows.
std::uint8_t expr_flags(const WireExpr& w) {
  return static_cast<std::uint8_t>((w.suffix.empty() ? 0 : 0x20) | (w.sender_mapping ? 0x40 : 0));
}

// ---- DECLARE

NetworkMessage read_declare(In& in, std::uint8_t h) {
  // Two headers are involved: `h` belongs to the Declare and governs the interest id and the first
  // extension chain, `d` belongs to the declaration inside it.
  if (h & 0x20) in.vle(k32, "interest id");
  skip_exts_if(in, h, kNetExts);
  const std::uint8_t d = in.u8();
  const bool n = d & 0x20, m = d & 0x40;
  // Stands for the declarations that are read and not reported; the cases below replace it for
  // keys and subscribers.
  NetworkMessage out = Stepped{kNetDeclare};
  switch (d & 0x1f) {
    case 0x00: {
      const auto id = static_cast<std::uint16_t>(in.vle(k16, "key id"));
      // Id 0 is refused because scope 0 in a key expression means that no declared key is used.
      if (id == 0) malformed("key id 0 declared");
      out = DeclareKeyExpr{id, read_wire_expr(in, n, false)};
      break;
    }
    case 0x01: out = UndeclareKeyExpr{static_cast<std::uint16_t>(in.vle(k16, "key id"))}; break;
    case 0x02:
      // The braces fix the order of the two reads: the id first, then the key.
      out = DeclareSubscriber{static_cast<std::uint32_t>(in.vle(k32, "subscriber id")), read_wire_expr(in, n, m)};
      break;
    case 0x03: out = UndeclareSubscriber{static_cast<std::uint32_t>(in.vle(k32, "subscriber id"))}; break;
    case 0x04:
    case 0x06:
      // The values are dropped, but they must still be read so that the next message in the frame
      // starts at the right byte.
      in.vle(k32, "entity id");
      read_wire_expr(in, n, m);
      break;
    case 0x05:
    case 0x07: in.vle(k32, "entity id"); break;
    case 0x1a: break;
    default: malformed(fmt::format("unknown declaration 0x{:02x}", d & 0x1f));
  }
  // The declaration's own extensions come after its body, unlike the Declare's, which come before
  // it.
  skip_exts_if(in, d, {0x21, 0x5f});
  return out;
}

// A Declare carrying one declaration: its header byte, its id and, for a declaration, its key.
void put_declaration(std::string& out, std::uint8_t header, std::uint64_t id, const WireExpr* expr) {
  // The outer header is bare: no interest id and no extensions. Subscriber 5 on the unmapped key
  // "a/b" becomes 0x1e 0x22 0x05 0x00 0x03 and the three characters.
  put_byte(out, kNetDeclare);
  put_byte(out, static_cast<std::uint8_t>(header | (expr ? expr_flags(*expr) : 0)));
  put_vle(out, id);
  if (expr) put_wire_expr(out, *expr);
}

}  // namespace

void encode(std::string& out, const DeclareKeyExpr& m) {
  WireExpr plain = m.expr;
  plain.sender_mapping = false;  // a key declaration has no mapping flag
  put_declaration(out, 0x00, m.id, &plain);
}
void encode(std::string& out, const UndeclareKeyExpr& m) { put_declaration(out, 0x01, m.id, nullptr); }
void encode(std::string& out, const DeclareSubscriber& m) { put_declaration(out, 0x02, m.id, &m.expr); }
void encode(std::string& out, const UndeclareSubscriber& m) { put_declaration(out, 0x03, m.id, nullptr); }

// ---- INTEREST (read and stepped over)
namespace {

NetworkMessage read_interest(In& in, std::uint8_t h) {
  in.vle(k32, "interest id");
  // With both bits clear the message is just an id and has no options byte. When there is one, its
  // bit 0x10 says that a key follows, with the suffix and mapping flags at 0x20 and 0x40 as in
  // other headers.
  if ((h >> 5) & 0x03) {
    const std::uint8_t opts = in.u8();
    if (opts & 0x10) read_wire_expr(in, opts & 0x20, opts & 0x40);
  }
  skip_exts_if(in, h, kNetExts);
  return Stepped{kNetInterest};
}

// ---- PUSH

// The extensions of a put's and a delete's body: source info, attachment (0x43 on a put, 0x42 on
// a delete).
constexpr std::uint8_t kExtSourceInfo = 0x41, kExtPutAttachment = 0x43, kExtDelAttachment = 0x42;

Timestamp read_timestamp(In& in) {
  return Timestamp{in.vle(k64, "timestamp"), std::string(in.array(16, "timestamp zid"))};
}

Encoding read_encoding(In& in) {
  const auto enc = in.vle(k32, "encoding");
  // The lowest bit says whether a schema follows and the id sits above it: 21 is id 10 with a
  // schema, 20 is id 10 without.
  Encoding e{.id = static_cast<std::uint32_t>(enc >> 1)};
  if (enc & 1) e.schema = std::string(in.array(0xff, "encoding schema"));
  return e;
}

// A Put or Del body of a Push or a Reply.
void read_put_or_del(In& in, Push& p) {
  const std::uint8_t h = in.u8();
  const std::uint8_t kind = h & 0x1f;
  if (kind != 0x01 && kind != 0x02) malformed(fmt::format("unknown push body 0x{:02x}", kind));
  p.del = kind == 0x02;
  if (h & 0x20) p.timestamp = read_timestamp(in);
  // A delete has no encoding, so flag 0x40 is not read as one there.
  if (!p.del && (h & 0x40)) p.encoding = read_encoding(in);
  // The attachment's header depends on the kind; the other kind's header is accepted in the chain
  // below but not stored.
  const std::uint8_t attachment = p.del ? kExtDelAttachment : kExtPutAttachment;
  read_exts_if(in, h, {kExtSourceInfo, kExtDelAttachment, kExtPutAttachment}, [&](const Ext& e) {
    if (e.header == attachment) p.attachment = std::string(e.body);
  });
  if (!p.del) p.payload = std::string(in.array(k32, "payload"));
}

NetworkMessage read_push(In& in, std::uint8_t h) {
  Push p{.key = read_wire_expr(in, h & 0x20, h & 0x40)};
  skip_exts_if(in, h, kNetExts);
  read_put_or_del(in, p);
  return p;
}

}  // namespace

void encode(std::string& out, const Push& m) {
  put_byte(out, kNetPush | expr_flags(m.key));
  put_wire_expr(out, m.key);
  // An encoding set on a delete is left out of both the flag and the body, matching what
  // read_put_or_del expects.
  const bool encoding = !m.del && m.encoding;
  put_byte(out, static_cast<std::uint8_t>((m.del ? 0x02 : 0x01) | (m.timestamp ? 0x20 : 0) |
                                          (encoding ? 0x40 : 0) | (m.attachment ? kZ : 0)));
  if (m.timestamp) {
    put_vle(out, m.timestamp->time);
    put_array(out, m.timestamp->zid);
  }
  if (encoding) {
    // Widened before the shift so that the id's top bit is not lost.
    put_vle(out, (static_cast<std::uint64_t>(m.encoding->id) << 1) | (m.encoding->schema ? 1 : 0));
    if (m.encoding->schema) put_array(out, *m.encoding->schema);
  }
  if (m.attachment) {
    put_byte(out, m.del ? kExtDelAttachment : kExtPutAttachment);
    put_array(out, *m.attachment);
  }
  // Written last and with its length, even when empty, because the reader expects a length on
  // every put.
  if (!m.del) put_array(out, m.payload);
}

// ---- the other network messages: read whole and stepped over
namespace {

void read_request(In& in, std::uint8_t h) {
  in.vle(k32, "request id");
  read_wire_expr(in, h & 0x20, h & 0x40);
  skip_exts_if(in, h, {0x21, 0x42, 0x33, 0x34, 0x25, 0x26});
  const std::uint8_t b = in.u8();
  // A request's body must have id 0x03, as the layout of any other is unknown and could not be
  // stepped over.
  if ((b & 0x1f) != 0x03) malformed("unknown request body");
  if (b & 0x20) in.vle(k64, "consolidation");
  if (b & 0x40) in.array(k16, "parameters");
  skip_exts_if(in, b, {0x41, 0x43, 0x45});
}

void read_response(In& in, std::uint8_t h) {
  in.vle(k32, "request id");
  read_wire_expr(in, h & 0x20, h & 0x40);
  skip_exts_if(in, h, {0x21, 0x42, 0x43});
  const std::uint8_t b = in.u8();
  if ((b & 0x1f) == 0x04) {
    if (b & 0x20) in.vle(k64, "consolidation");
    skip_exts_if(in, b, {});
    Push reply;  // read whole and left alone
    // Shares the reader of a Push's body, so a fault in a reply's put or delete fails the batch
    // just as it does in a push.
    read_put_or_del(in, reply);
  } else if ((b & 0x1f) == 0x05) {
    if (b & 0x40) read_encoding(in);
    skip_exts_if(in, b, {});
    in.array(k32, "payload");
  } else {
    malformed("unknown response body");
  }
}

// Each branch must consume its message to the last byte even when the content is dropped, since
// the next message in the frame begins right there.
NetworkMessage read_network(In& in) {
  const std::uint8_t h = in.u8();
  const std::uint8_t id = h & 0x1f;
  switch (id) {
    case kNetDeclare: return read_declare(in, h);
    case kNetInterest: return read_interest(in, h);
    case kNetPush: return read_push(in, h);
    case kNetRequest: read_request(in, h); break;
    case kNetResponse: read_response(in, h); break;
    case kNetResponseFinal:
      in.vle(k32, "request id");
      skip_exts_if(in, h, kNetExts);
      break;
    case kNetOam: skip_oam(in, h, kNetExts); break;
    // Read_frame checks the header first and the cases above cover its whole range, so this is
    // reached through decode_network_message.
    default: malformed(fmt::format("unknown network message 0x{:02x}", id));
  }
  return Stepped{id};
}

}  // namespace

Result<NetworkMessage, CoreError> decode_network_message(std::string_view bytes) {
  return decoded([&] {
    // Reads one message from the start of `bytes`; whatever follows it is not examined.
    In in(bytes);
    return read_network(in);
  });
}

}  // namespace vurn_core::transport::zenoh::codec
