// One Zenoh batch as a router sends it (the body after the length prefix): the decoder never
// reads past it, and the handshake messages and network messages it accepts encode and decode
// back the same.
#include "fuzz/zenoh.hpp"

namespace codec = vurn_fuzz::zenoh::codec;

namespace {

template <class M, class Same>
void check_transport(const M& m, Same same) {
  auto back = codec::decode_batch(vurn_fuzz::zenoh::encoded(m));
  if (!back || back->size() != 1 || !std::holds_alternative<M>(back->front())) {
    vurn_fuzz::fault("an encoded transport message does not decode alone");
  }
  if (!same(m, std::get<M>(back->front()))) vurn_fuzz::fault("an encoded transport message decodes with other fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto batch = codec::decode_batch(vurn_fuzz::text(data, size));
  if (!batch) {
    if (batch.error().text().empty()) vurn_fuzz::fault("an error without a text");
    return 0;
  }
  for (const auto& m : *batch) {
    if (const auto* f = std::get_if<codec::Frame>(&m)) {
      for (const auto& n : f->messages) vurn_fuzz::zenoh::check_network(n);
    } else if (const auto* a = std::get_if<codec::InitAck>(&m)) {
      if (a->zid.empty()) continue;
      check_transport(*a, [](const auto& x, const auto& y) {
        return x.version == y.version && x.whatami == y.whatami && x.zid == y.zid && x.resolution == y.resolution &&
               x.batch_size == y.batch_size && x.cookie == y.cookie && x.usrpwd_nonce == y.usrpwd_nonce &&
               x.patch == y.patch;
      });
    } else if (const auto* o = std::get_if<codec::OpenAck>(&m)) {
      check_transport(*o, [](const auto& x, const auto& y) {
        return x.lease_ms == y.lease_ms && x.initial_sn == y.initial_sn && x.auth == y.auth;
      });
    } else if (const auto* g = std::get_if<codec::Fragment>(&m)) {
      check_transport(*g, [](const auto& x, const auto& y) {
        return x.reliable == y.reliable && x.more == y.more && x.first == y.first && x.drop == y.drop &&
               x.sn == y.sn && x.payload == y.payload;
      });
    }
  }
  return 0;
}
