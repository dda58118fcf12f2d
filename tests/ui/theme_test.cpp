// The theme preference: the settings' forced theme, ui.json, saving and the checked word.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/src/ui/theme.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/root.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace tessaryn::ui {
namespace {

namespace fs = std::filesystem;

// Each row sets the variable and the file's content, nullopt meaning unset or no file. Only an
// exact "dark" or "light" in the variable beats the file: "system", "Dark" and the empty string
// all fall through to it, so "system" over a dark file gives Dark. A file that is absent, empty,
// cut short, not an object, or whose theme is not one of the exact words ends at System.
TEST(Theme, Resolves) {
  vurn_test::TempDir dir;
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    ThemeChoice theme;
  } cases[] = {
      {std::nullopt, std::nullopt, ThemeChoice::System},
      {"dark", R"({"theme":"light"})", ThemeChoice::Dark},
      {"light", std::nullopt, ThemeChoice::Light},
      {"system", R"({"theme":"dark"})", ThemeChoice::Dark},
      {"Dark", R"({"theme":"dark"})", ThemeChoice::Dark},
      {"Dark", std::nullopt, ThemeChoice::System},
      {"", R"({"theme":"light","other":1})", ThemeChoice::Light},
      {std::nullopt, R"({"theme":"DARK"})", ThemeChoice::System},
      {std::nullopt, R"({"theme":1})", ThemeChoice::System},
      {std::nullopt, R"(["dark"])", ThemeChoice::System},
      {std::nullopt, R"({"theme":"dark")", ThemeChoice::System},
      {std::nullopt, "", ThemeChoice::System},
  };
  for (const auto& c : cases) {
    // The variable as the program's start reads it into the settings.
    vurn_test::ScopedEnv env("TESSARYN_THEME", c.env);
    const auto forced = vurn_core::facts::read_settings().theme;
    std::error_code ec;
    // The rows share one directory, so the file of the row before has to go first, or a nullopt
    // row would read it. The error_code form keeps a failing removal from throwing.
    fs::remove(ui_settings_path(dir.path()), ec);
    if (c.file) vurn_test::put(ui_settings_path(dir.path()), *c.file);
    EXPECT_EQ(resolve_theme(dir.path(), forced), c.theme)
        << c.env.value_or("(unset)") << " " << c.file.value_or("(none)");
  }
}

TEST(Theme, SavedPrettyWithoutATrailingNewlineAndNotOwnerOnly) {
  vurn_test::TempDir dir;
  // The mask belongs to the whole process and takes bits away from new files. Fixed at 022 it
  // makes the permissions expected below independent of the caller's own mask; under 077 the group
  // and others could lose their read bit.
  const auto old_mask = ::umask(022);
  ASSERT_TRUE(save_theme(dir.path(), ThemeChoice::Dark));
  ::umask(old_mask);
  EXPECT_EQ(vurn_test::slurp(ui_settings_path(dir.path())), "{\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(fs::status(ui_settings_path(dir.path())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(resolve_theme(dir.path(), std::nullopt), ThemeChoice::Dark);
}

// The match is exact: another case, a leading space and an empty word are all refused, none of
// them trimmed or folded.
TEST(Theme, SetThemeTakesOnlyTheThreeWords) {
  vurn_test::TempDir dir;
  const std::optional<std::string> forced = "light";
  struct NoPoster final : MainThreadPoster {
    void post(std::function<void()>) override {}
  } poster;
  // The poster drops what it is given, so the test can judge only the returned result and the file
  // on disk.
  Windows windows(nullptr, poster, nullptr);
  for (const char* bad : {"Dark", "", "auto", " dark"}) {
    auto r = apply_theme_to_windows(windows, dir.path(), forced, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "theme must be light, dark, or system");
  }
  // No refused word left a file behind, so a word has to be checked before anything is saved.
  EXPECT_FALSE(fs::exists(ui_settings_path(dir.path())));
  // The chosen word is stored although a theme is forced, so "system" lands in the file while
  // "light" stays in effect.
  ASSERT_TRUE(apply_theme_to_windows(windows, dir.path(), forced, "system"));
  EXPECT_EQ(vurn_test::slurp(ui_settings_path(dir.path())), "{\n  \"theme\": \"system\"\n}");
  // The forced theme still wins for what windows open with.
  EXPECT_EQ(page_for_window("setup", resolve_theme(dir.path(), forced)), "setup.html?theme=light");
}

// An unknown number such as 7 counts like 0 and like no answer at all: no preference.
TEST(Theme, PortalAnswers) {
  EXPECT_EQ(color_scheme_preference(1u), SchemePreference::Dark);
  EXPECT_EQ(color_scheme_preference(2u), SchemePreference::Light);
  EXPECT_EQ(color_scheme_preference(0u), SchemePreference::None);
  EXPECT_EQ(color_scheme_preference(7u), SchemePreference::None);
  EXPECT_EQ(color_scheme_preference(std::nullopt), SchemePreference::None);
}

}  // namespace
}  // namespace tessaryn::ui
