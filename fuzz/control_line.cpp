// The control socket's lines: a request or reply line that reads is written back as a line that
// reads as the same message, and the written form is stable.
#include "fuzz/fuzz.hpp"
#include "core/status/ipc/messages.hpp"

namespace ipc = vurn_core::status::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vurn_fuzz::text(data, size);
  vurn_fuzz::round_trip(input, ipc::read_request, ipc::request_line);
  vurn_fuzz::round_trip(input, ipc::read_reply, ipc::reply_line);
  return 0;
}
