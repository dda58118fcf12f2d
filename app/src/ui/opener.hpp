#pragma once

// Handing things to the desktop with `xdg-open`, started detached and never waited for: a web
// address in the user's browser (http and https only), the folder holding a file, and the logs
// folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/programs.hpp"

namespace tessaryn::ui {

// A variable of this process's environment that the apps it opens don't get (one the desktop
// start set for its own GDK). Main thread, before anything is opened.
void keep_from_opened_apps(std::string name);

// Whether `url` is an http or https address (the scheme in any case, followed by "://").
bool is_web_address(std::string_view url);

// Anything else is refused with WARN "refusing to open a non-web URL"; a failed start says nothing.
void open_url_in_browser(vurn_core::platform::Programs& programs, std::string_view url);
void show_file_in_folder(vurn_core::platform::Programs& programs, const std::filesystem::path& file);
// Creates `logs` under the data root first when it is missing.
void open_logs_folder(vurn_core::platform::Programs& programs, const std::filesystem::path& root);

}  // namespace tessaryn::ui
