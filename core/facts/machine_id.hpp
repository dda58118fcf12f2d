#pragma once

// The device's machine id, as Brennix knows the device by it.

#include <filesystem>
#include <string>
#include <vector>

namespace vurn_core::facts {

// The device's machine-id digest (64 lower-case hex digits): sha256 of /etc/machine-id, else
// /var/lib/dbus/machine-id, else state/machine-id under the root, else of a generated id that is
// stored there. The raw id never leaves this function.
std::string read_machine_id(const std::filesystem::path& root);
// The same with the system's id files given (in order of preference).
std::string read_machine_id(const std::filesystem::path& root,
                            const std::vector<std::filesystem::path>& system_files);

}  // namespace vurn_core::facts
