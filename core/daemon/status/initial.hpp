#pragma once

// The status snapshot before the agent has published one, and this computer's host name in it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/status/records.hpp"

namespace vurn_core::daemon::status {

// The status layer's snapshot, which this module starts from.
using vurn_core::status::StatusSnapshot;

// The snapshot the status watch holds before the agent publishes anything, naming the settings'
// serve port.
StatusSnapshot initial_status_snapshot(std::uint16_t serve_port);

// The host name from a zero-filled 256-byte buffer; none when the call fails, the name is empty or
// it is not UTF-8.
std::optional<std::string> read_hostname();
// The same rule over the bytes the system call left in its buffer.
std::optional<std::string> hostname_from_buffer(const char (&buf)[256]);

}  // namespace vurn_core::daemon::status
