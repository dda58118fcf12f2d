#pragma once

// The data root and the names of the files and folders under it. Path operations take the root
// and only compute paths; nothing here caches an answer (each call reads the environment again).

#include <filesystem>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core {

// The program's name and file name.
inline constexpr std::string_view kProgramName = "tessaryn";
// The name users see.
inline constexpr std::string_view kProductName = "Tessaryn Vurn";
// The program's reverse-domain application identifier: the desktop entries' file names, the icon
// name, the desktop shell's application id and the name of its web views' storage folder.
inline constexpr std::string_view kApplicationId = "io.tessaryn.Vurn";
// The identifier earlier versions used (their menu entry was io.tessaryn.desktop.desktop); what
// it named is moved to the current one at start.
inline constexpr std::string_view kFormerApplicationId = "io.tessaryn.desktop";

// TESSARYN_ROOT when set and not empty (used as given); else "tessaryn" in the XDG data home
// (XDG_DATA_HOME when absolute, else ~/.local/share); else ./tessaryn. Never fails.
std::filesystem::path data_root();

// Creates the root, `state`, `models`, `logs` and `previous` (with missing ancestors). `state`
// and `logs` are owner-only (0700): the control socket, journals and logs live there, so when
// they exist already their group and other bits are cleared; the other folders are left as they
// are. Stops at the first failure (Io).
Result<void, CoreError> ensure_data_layout(const std::filesystem::path& root);
// Takes away what `ensure_data_layout` made while it is still empty: each layout folder that holds
// nothing, then the root if nothing is left in it. Anything that holds a file stays.
void remove_empty_data_layout(const std::filesystem::path& root);

std::filesystem::path state_dir(const std::filesystem::path& root);
std::filesystem::path logs_dir(const std::filesystem::path& root);
std::filesystem::path models_dir(const std::filesystem::path& root);
std::filesystem::path engines_dir(const std::filesystem::path& root, std::string_view engine);
std::filesystem::path previous_binary_path(const std::filesystem::path& root);
std::filesystem::path status_file_path(const std::filesystem::path& root);
std::filesystem::path analytics_file_path(const std::filesystem::path& root);
std::filesystem::path installed_binary_path(const std::filesystem::path& root);
std::filesystem::path control_socket_path(const std::filesystem::path& root);
std::filesystem::path setup_attempt_path(const std::filesystem::path& root);
std::filesystem::path session_file_path(const std::filesystem::path& root);
// The marker `open-preferences` in the `state` folder: the next desktop start of the installed
// copy opens the preferences window and removes it.
std::filesystem::path open_preferences_marker_path(const std::filesystem::path& root);
// root / "tessaryn": where the first-run install and the self-update put the program.
std::filesystem::path root_binary_path(const std::filesystem::path& root);

// Whether the running program (APPIMAGE when set, else the running executable) is one of the
// installed copies: root/tessaryn or root/bin/tessaryn, compared after resolving links. Every
// error gives false.
bool is_installed_copy(const std::filesystem::path& root);

}  // namespace vurn_core
