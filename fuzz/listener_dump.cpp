// The kernel's reply to a dump of listening sockets: reading it never goes past its end, and a
// reply it accepts names only listeners it holds whole.
#include <vector>

#include "core/facts/port_holder.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<vurn_core::facts::PortListener> found;
  (void)vurn_core::facts::read_listener_dump({data, size}, 8200, found);
  // Each listener comes from a message of at least a netlink header and a socket record.
  if (found.size() * 88 > size) vurn_fuzz::fault("more listeners than the reply holds");
  return 0;
}
