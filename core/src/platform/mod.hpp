#pragma once

// Host facts and helpers: programs on PATH, the machine id, the host name, and texts with the
// home folder shown as "~".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::platform {

// HOME when set and not empty, else the password-database entry's home folder; may be none.
std::optional<std::filesystem::path> home_dir();

// True when a regular file named `program` stands in a folder of PATH (executable bits are not
// checked; empty PATH pieces are skipped).
bool find_on_path(std::string_view program);

// The device's machine-id digest (64 lower-case hex digits): sha256 of /etc/machine-id, else
// /var/lib/dbus/machine-id, else state/machine-id under the root, else of a generated id that is
// stored there. The raw id never leaves this function.
std::string read_machine_id(const std::filesystem::path& root);
// The same with the system's id files given (in order of preference).
std::string read_machine_id(const std::filesystem::path& root,
                            const std::vector<std::filesystem::path>& system_files);

// The host name, when the system gives a non-empty UTF-8 one.
std::optional<std::string> host_name();

// The path as text with the home folder shown as "~" (compared component by component; the home
// folder itself gives "~/").
std::string display_path(const std::filesystem::path& path);
std::string display_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// Every occurrence of the home folder's text replaced by "~" (a plain text replacement).
std::string hide_home_in_text(std::string_view text);
std::string hide_home_in_text(std::string_view text, const std::optional<std::filesystem::path>& home);

}  // namespace vurn_core::platform
