#pragma once

// An error reply that forwarding keeps to answer the client with, and that the request log
// reports.

#include <optional>
#include <string>

namespace vurn_core::serve {

// An error reply kept to answer the client with.
struct HeldReply {
  std::optional<std::string> content_type;
  int status = 0;
  std::string body;
};

}  // namespace vurn_core::serve
