#include "core/transport/zenoh/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace codec = vurn_core::transport::zenoh::codec;

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string bytes(std::string_view hex_text) {
  std::string out;
  int nibble = -1;
  for (char c : hex_text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

const std::string kZid = bytes("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10");
const std::string kHmac = bytes("37ac82a6c0840fc41cf1a88b0c40aa800834cd9ffd8a8ebb408026b4810b3a42");

template <class F>
std::string batch(F&& fill) {
  std::string body;
  fill(body);
  return hex(codec::with_length_prefix(body));
}

}  // namespace

TEST(ZenohCodec, VariableLengthIntegersAtTheirBounds) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "80 01"},
      {255, "ff 01"},
      {300, "ac 02"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {(1ULL << 28) - 1, "ff ff ff 7f"},
      {(1ULL << 32) - 1, "ff ff ff ff 0f"},
      {1ULL << 56, "80 80 80 80 80 80 80 80 01"},
      {1ULL << 63, "80 80 80 80 80 80 80 80 80"},
      {~0ULL, "ff ff ff ff ff ff ff ff ff"},
  };
  for (auto [value, want] : cases) {
    std::string out;
    codec::put_vle(out, value);
    EXPECT_EQ(hex(out), want) << value;
    std::size_t pos = 0;
    EXPECT_EQ(codec::get_vle(out, pos), value);
    EXPECT_EQ(pos, out.size());
  }
  std::size_t pos = 0;
  EXPECT_FALSE(codec::get_vle(bytes("80 80"), pos).has_value());
  pos = 0;
  EXPECT_EQ(codec::get_vle(bytes("80 00"), pos), 0u);  // a non-minimal form still reads
}

TEST(ZenohCodec, HandshakeMessagesMatchTheWorkedExamples) {
  codec::InitSyn syn;
  syn.zid = kZid;
  codec::OpenSyn open;
  open.initial_sn = 0x12345;
  open.cookie = bytes("c0 ff ee");
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"init syn", batch([&](std::string& b) { codec::encode(b, syn); }),
       "13 00 01 09 f2 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"},
      {"init syn, patch", batch([&](std::string& b) {
         auto s = syn;
         s.patch = 1;
         codec::encode(b, s);
       }),
       "15 00 81 09 f2 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 27 01"},
      {"init syn, usrpwd", batch([&](std::string& b) {
         auto s = syn;
         s.patch = 1;
         s.usrpwd = true;
         codec::encode(b, s);
       }),
       "18 00 81 09 f2 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 c3 01 02 27 01"},
      {"open syn, lease in seconds", batch([&](std::string& b) { codec::encode(b, open); }),
       "09 00 42 0a c5 c6 04 03 c0 ff ee"},
      {"open syn, lease in ms", batch([&](std::string& b) {
         auto o = open;
         o.lease_ms = 1500;
         codec::encode(b, o);
       }),
       "0a 00 02 dc 0b c5 c6 04 03 c0 ff ee"},
      {"open syn, usrpwd", batch([&](std::string& b) {
         auto o = open;
         o.usrpwd = codec::UsrPwdProof{"usr1", codec::usrpwd_hmac(0x0123456789abcdefULL, "pwd1")};
         codec::encode(b, o);
       }),
       "33 00 c2 0a c5 c6 04 03 c0 ff ee 43 28 42 26 04 75 73 72 31 20 37 ac 82 a6 c0 84 0f c4 1c f1 a8 8b 0c 40 aa "
       "80 08 34 cd 9f fd 8a 8e bb 40 80 26 b4 81 0b 3a 42"},
      {"keep alive", batch([](std::string& b) { codec::encode(b, codec::KeepAlive{}); }), "01 00 04"},
      {"close", batch([](std::string& b) { codec::encode(b, codec::Close{}); }), "02 00 23 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(codec::usrpwd_hmac(0x0123456789abcdefULL, "pwd1"), kHmac);
}

TEST(ZenohCodec, NetworkMessagesMatchTheWorkedExamples) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"declare subscriber", batch([](std::string& b) {
         codec::encode_frame_header(b, true, 0x12345);
         codec::encode(b, codec::DeclareSubscriber{1, {0, "demo/**"}});
       }),
       "10 00 25 c5 c6 04 1e 22 01 00 07 64 65 6d 6f 2f 2a 2a"},
      {"push put", batch([](std::string& b) {
         codec::encode_frame_header(b, true, 0x12346);
         codec::encode(b, codec::Push{{0, "demo/example/x"}, false, "hi", {}, {}, {}});
       }),
       "19 00 25 c6 c6 04 3d 00 0e 64 65 6d 6f 2f 65 78 61 6d 70 6c 65 2f 78 01 02 68 69"},
      {"push on an own key id", hex([] {
         std::string b;
         codec::encode(b, codec::Push{{1, "/x", true}, false, "hi", {}, {}, {}});
         return b;
       }()),
       "7d 01 02 2f 78 01 02 68 69"},
      {"declare key expr", hex([] {
         std::string b;
         codec::encode(b, codec::DeclareKeyExpr{1, {0, "demo/example"}});
         return b;
       }()),
       "1e 20 01 00 0c 64 65 6d 6f 2f 65 78 61 6d 70 6c 65"},
      {"undeclare subscriber", hex([] {
         std::string b;
         codec::encode(b, codec::UndeclareSubscriber{1});
         return b;
       }()),
       "1e 03 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// What a peer sends, as captured on the wire, reads back field by field.
TEST(ZenohCodec, ObservedBatchesDecode) {
  auto ack = codec::decode_batch(bytes("e1 09 f1 d5129adef00fca3b644b5cef4976dd07 0a 00 08 00 27 01"));
  ASSERT_TRUE(ack.has_value()) << ack.error();
  ASSERT_EQ(ack->size(), 1u);
  const auto& a = std::get<codec::InitAck>(ack->front());
  EXPECT_EQ(a.whatami, codec::WhatAmI::Peer);
  EXPECT_EQ(codec::zid_text(a.zid), "7dd7649ef5c4b643bca0ff0de9a12d5");
  EXPECT_EQ(a.batch_size, 2048);
  EXPECT_EQ(a.resolution, 0x0a);
  EXPECT_TRUE(a.cookie.empty());
  EXPECT_EQ(a.patch, 1u);
  EXPECT_FALSE(a.usrpwd_nonce.has_value());
  EXPECT_EQ(codec::zid_text(bytes("bc89da49d6935eda9e8d1634b6bf905c")), "5c90bfb634168d9eda5e93d649da89bc");

  auto nonce = codec::decode_batch(bytes("a1 09 00 01 00 43 0a 22 ef 9b af cd f8 ac d1 91 01"));
  ASSERT_TRUE(nonce.has_value()) << nonce.error();
  EXPECT_EQ(std::get<codec::InitAck>(nonce->front()).usrpwd_nonce, 0x0123456789abcdefULL);

  auto open = codec::decode_batch(bytes("62 0a 00"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(std::get<codec::OpenAck>(open->front()).lease_ms, 10000u);

  // Three frames in one batch: a key declaration, a subscriber on it and the final declaration.
  auto decls = codec::decode_batch(
      bytes("25 00 3e 00 20 01 00 0c 64656d6f2f6578616d706c65 25 01 3e 00 62 01 01 03 2f2a2a 25 02 3e 00 1a"));
  ASSERT_TRUE(decls.has_value()) << decls.error();
  ASSERT_EQ(decls->size(), 3u);
  const auto& k = std::get<codec::DeclareKeyExpr>(std::get<codec::Frame>((*decls)[0]).messages.at(0));
  EXPECT_EQ(k.id, 1);
  EXPECT_EQ(k.expr.suffix, "demo/example");
  const auto& s = std::get<codec::DeclareSubscriber>(std::get<codec::Frame>((*decls)[1]).messages.at(0));
  EXPECT_EQ(s.expr, (codec::WireExpr{1, "/**", true}));
  EXPECT_TRUE(std::holds_alternative<codec::Stepped>(std::get<codec::Frame>((*decls)[2]).messages.at(0)));

  // A push with a router's timestamp, encoding, QoS and a source-info extension; then a keep-alive.
  auto push = codec::decode_batch(bytes("25 07 bd 00 03 612f62 a1 08 42 03 01 01 ff e1 05 01 aa 0a 41 02 10 20 02 6869 04"));
  ASSERT_TRUE(push.has_value()) << push.error();
  ASSERT_EQ(push->size(), 2u);
  const auto& f = std::get<codec::Frame>((*push)[0]);
  EXPECT_EQ(f.sn, 7u);
  const auto& p = std::get<codec::Push>(f.messages.at(0));
  EXPECT_EQ(p.key.suffix, "a/b");
  EXPECT_EQ(p.payload, "hi");
  EXPECT_TRUE(std::holds_alternative<codec::KeepAlive>((*push)[1]));

  auto frag = codec::decode_batch(bytes("c6 05 02 1d 00"));
  ASSERT_TRUE(frag.has_value());
  const auto& g = std::get<codec::Fragment>(frag->front());
  EXPECT_TRUE(g.more);
  EXPECT_TRUE(g.first);
  EXPECT_EQ(g.payload, bytes("1d 00"));
}

// Unknown extensions are stepped over unless mandatory; broken input is an error, never a crash.
TEST(ZenohCodec, UnknownAndBrokenInput) {
  struct Case {
    const char* name;
    const char* batch;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"unknown optional extensions on init ack", "e1 09 00 01 0a 00 08 00 a9 05 cb 02 aa bb 27 01", nullptr},
      {"unknown optional extension on a keep-alive", "84 4e 01 00", nullptr},
      {"unknown mandatory extension", "84 1e", "unknown mandatory extension 0x1e"},
      {"mandatory unknown put extension", "25 00 3d 00 01 61 81 12 00", "unknown mandatory extension 0x12"},
      {"reserved extension encoding", "84 6e", "extension 0x6e has a reserved encoding"},
      {"extension flag without an extension", "84", "message ends early"},
      {"cookie longer than the batch", "a1 09 00 01 05 aa", "cookie longer than the message"},
      {"payload longer than the batch", "25 00 3d 00 01 61 01 09 68 69", "payload longer than the message"},
      {"key id out of range", "25 00 3e 00 20 ff ff ff 0f 00 01 61", "key id out of range"},
      {"sequence number out of range", "25 ff ff ff ff ff 01", "sn out of range"},
      {"unknown push body", "25 00 3d 00 01 61 07", "unknown push body 0x07"},
      {"unknown declaration", "25 00 1e 15", "unknown declaration 0x15"},
      {"empty key", "25 00 1d 00 01 00", "empty key expression"},
  };
  for (const auto& c : cases) {
    auto r = codec::decode_batch(bytes(c.batch));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // A kind this code does not know ends the batch (nothing says where it ends).
  auto join = codec::decode_batch(bytes("04 07 01 02 03"));
  ASSERT_TRUE(join.has_value());
  ASSERT_EQ(join->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<codec::Ignored>((*join)[1]));
}
