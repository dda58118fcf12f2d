#pragma once

// The diagnostics file the preferences page offers for support: the status and the ends of the
// logs in `logs/diagnostics`, at most five kept, shown in the file manager.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/env.hpp"

namespace tessaryn::ui::commands {

boost::asio::awaitable<Answer> save_diagnostics(CommandEnv& env, const Args& args);

// Prunes the folder to its last four entries by name, then writes the report as
// `tessaryn-diagnostics-<unix seconds>.txt`, owner-only; the file's path, or the system's text
// (Other).
vurn_core::Result<std::filesystem::path, vurn_core::CoreError> write_diagnostics_file(
    const std::filesystem::path& root, std::string_view status_text, std::uint64_t unix_seconds);

}  // namespace tessaryn::ui::commands
