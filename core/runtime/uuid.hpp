#pragma once

// Random version-4 UUIDs: the ids of analytics events, requests, connect operations and
// translated replies.

#include <string>

namespace vurn_core::runtime {

// A random version-4 UUID, lower-case, 8-4-4-4-12. The bytes come from the operating system's
// random source, else from the realtime clock's nanoseconds since the epoch (big-endian).
std::string new_uuid_v4();
// The same formatting applied to 16 given bytes (version and variant bits set).
std::string uuid_v4_from_bytes(const unsigned char (&bytes)[16]);

}  // namespace vurn_core::runtime
