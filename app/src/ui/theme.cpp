#include "app/src/ui/theme.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <sstream>

#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace tessaryn::ui {

namespace fs = std::filesystem;
namespace json = vurn_core::json;

std::string_view theme_word(ThemeChoice theme) {
  switch (theme) {
    case ThemeChoice::Light:
      return "light";
    case ThemeChoice::Dark:
      return "dark";
    case ThemeChoice::System:
      break;
  }
  return "system";
}

std::optional<ThemeChoice> theme_from_word(std::string_view word) {
  if (word == "light") return ThemeChoice::Light;
  if (word == "dark") return ThemeChoice::Dark;
  if (word == "system") return ThemeChoice::System;
  return std::nullopt;
}

fs::path ui_settings_path(const fs::path& root) { return vurn_core::state_dir(root) / "ui.json"; }

ThemeChoice resolve_theme(const fs::path& root, const std::optional<std::string>& forced) {
  if (forced == "dark") return ThemeChoice::Dark;
  if (forced == "light") return ThemeChoice::Light;
  std::ifstream in(ui_settings_path(root), std::ios::binary);
  if (!in) return ThemeChoice::System;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return ThemeChoice::System;
  const json::Value* theme = parsed->find("theme");
  if (!theme || !theme->is_string()) return ThemeChoice::System;
  const auto choice = theme_from_word(theme->as_string());
  return choice ? *choice : ThemeChoice::System;
}

vurn_core::Result<void, vurn_core::CoreError> save_theme(const fs::path& root, ThemeChoice theme) {
  std::string text;
  json::Writer(text, json::Style::Pretty).begin_object().member("theme", theme_word(theme)).end_object();
  auto written = vurn_core::write_file_atomic(ui_settings_path(root), text, false);
  // The page shows the system's words alone.
  if (!written) return vurn_core::fail(vurn_core::CoreError::other(written.error().detail()));
  return {};
}

vurn_core::Result<void, vurn_core::CoreError> apply_theme_to_windows(Windows& windows, const fs::path& root,
                                                                     const std::optional<std::string>& forced,
                                                                     std::string_view word) {
  const auto theme = theme_from_word(word);
  if (!theme) return vurn_core::fail(vurn_core::CoreError::other("theme must be light, dark, or system"));
  if (auto saved = save_theme(root, *theme); !saved) return saved;
  windows.apply_theme(*theme, resolve_theme(root, forced));
  return {};
}

SchemePreference color_scheme_preference(std::optional<unsigned> value) {
  if (value == 1u) return SchemePreference::Dark;
  if (value == 2u) return SchemePreference::Light;
  return SchemePreference::None;
}

namespace {

// The colour scheme's value from one portal call, unwrapped `levels` variants deep.
std::optional<unsigned> read_portal_setting(GDBusConnection* bus, const char* method, int levels) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      method, g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      500, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::optional<unsigned> out;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(reply) >= 1) {
    GVariant* value = g_variant_get_child_value(reply, 0);
    for (int i = 0; i < levels && value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT); ++i) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
    // Answered, with a value of another form: no preference.
    if (!out) out = 0;
    if (value) g_variant_unref(value);
  }
  g_variant_unref(reply);
  return out;
}

}  // namespace

void apply_system_color_scheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  SchemePreference preference = SchemePreference::None;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    auto value = read_portal_setting(bus, "ReadOne", 1);
    if (!value) value = read_portal_setting(bus, "Read", 2);
    preference = color_scheme_preference(value);
    g_object_unref(bus);
  }
  if (preference == SchemePreference::None) {
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    return;
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", preference == SchemePreference::Dark, nullptr);
}

void apply_native_theme(ThemeChoice theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || theme == ThemeChoice::System) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", theme == ThemeChoice::Dark, nullptr);
}

ThemeChoice apply_start_theme(const fs::path& root, const std::optional<std::string>& forced) {
  const ThemeChoice theme = resolve_theme(root, forced);
  if (theme == ThemeChoice::System) {
    apply_system_color_scheme();
  } else {
    apply_native_theme(theme);
  }
  return theme;
}

}  // namespace tessaryn::ui
