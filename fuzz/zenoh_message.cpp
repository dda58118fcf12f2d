// One Zenoh network message (as reassembled from fragments): the decoder never reads past its
// input, and what it accepts of the kinds the client writes encodes and decodes back the same.
#include "fuzz/zenoh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = vurn_fuzz::zenoh::codec::decode_network_message(vurn_fuzz::text(data, size));
  if (!m) {
    if (m.error().text().empty()) vurn_fuzz::fault("an error without a text");
    return 0;
  }
  vurn_fuzz::zenoh::check_network(*m);
  return 0;
}
