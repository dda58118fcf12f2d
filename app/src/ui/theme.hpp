#pragma once

// The theme the pages and the windows follow: the settings' forced theme (TESSARYN_THEME, when it
// is exactly "dark" or "light"), else the choice stored in `ui.json` in the state folder (anything
// unreadable counts as "system"). A change is saved, then reaches the open pages through their `data-theme`
// attribute and GTK's dark-theme preference; with "system" the desktop portal's colour scheme decides.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ui/windows.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace tessaryn::ui {

std::string_view theme_word(ThemeChoice theme);
std::optional<ThemeChoice> theme_from_word(std::string_view word);

std::filesystem::path ui_settings_path(const std::filesystem::path& root);
// `forced`: the settings' theme, "dark" or "light" (facts::Settings::theme).
ThemeChoice resolve_theme(const std::filesystem::path& root, const std::optional<std::string>& forced);
vurn_core::Result<void, vurn_core::CoreError> save_theme(const std::filesystem::path& root, ThemeChoice theme);

// `set_theme`: checks the word ("theme must be light, dark, or system"), saves it, then has the
// windows follow on the main thread (a forced theme still decides what they open with).
vurn_core::Result<void, vurn_core::CoreError> apply_theme_to_windows(Windows& windows,
                                                                     const std::filesystem::path& root,
                                                                     const std::optional<std::string>& forced,
                                                                     std::string_view word);

// The desktop portal's colour-scheme answer: 1 prefers dark, 2 light, anything else none.
enum class SchemePreference { None, Dark, Light };
SchemePreference color_scheme_preference(std::optional<unsigned> value);

// Reads the portal (ReadOne, then Read; 500 ms each) and sets or resets GTK's dark-theme
// preference. Main thread.
void apply_system_color_scheme();
// GTK's dark-theme preference for an explicit choice. Main thread.
void apply_native_theme(ThemeChoice theme);

// Before the first window: the forced or saved light or dark for GTK, else the desktop's colour
// scheme; the choice it applied. Main thread.
ThemeChoice apply_start_theme(const std::filesystem::path& root, const std::optional<std::string>& forced);

}  // namespace tessaryn::ui
