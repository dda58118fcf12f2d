// GGUF model headers: the metadata reader and the shape derived from it, over any bytes. The
// reader must never allocate from a count beyond its bounds, so the default memory limit holds.
#include <span>

#include "fuzz/fuzz.hpp"
#include "core/engines/gguf.hpp"

namespace gguf = vurn_core::engines::gguf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto shape = gguf::parse_gguf_bytes(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  if (shape && *shape && (*shape)->layers > 4096) vurn_fuzz::fault("a shape of more than 4096 layers");
  if (!shape && shape.error().text().empty()) vurn_fuzz::fault("a failure without its reason");
  return 0;
}
