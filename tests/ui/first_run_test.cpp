// The application icon and the end of a first run that was left before the device was registered.

#include <gtest/gtest.h>

#include "app/src/ui/first_run.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/platform/service.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace tessaryn::ui {
namespace {

namespace fs = std::filesystem;

struct NoHooks final : vurn_core::first_run::SystemHooks {
  vurn_core::Result<void, vurn_core::CoreError> install_user_service(const fs::path&, bool) override { return {}; }
  std::optional<std::string> install_command_on_path(const fs::path&) override { return std::nullopt; }
};

vurn_core::UserDirs dirs_in(const fs::path& home) {
  vurn_core::UserDirs d;
  d.home = home;
  d.xdg_data_home = home / ".local" / "share";
  d.xdg_config_home = home / ".config";
  return d;
}

TEST(AppIcon, WrittenOnceAsAPng) {
  vurn_test::TempDir dir;
  vurn_test::FakePrograms programs;
  const auto dirs = dirs_in(dir.path());
  EXPECT_EQ(app_icon_path(dirs), dir.path() / ".local/share/icons/hicolor/512x512/apps/io.tessaryn.desktop.png");
  EXPECT_TRUE(ensure_app_icon(dirs, programs));
  const std::string png = vurn_test::slurp(*app_icon_path(dirs));
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_FALSE(ensure_app_icon(dirs, programs));  // there already: neither rewritten nor counted
  EXPECT_FALSE(ensure_app_icon(vurn_core::UserDirs{}, programs));
}

TEST(FirstRunHandOver, AbandonedSetupRemovesWhatItCreated) {
  vurn_test::TempDir dir;
  vurn_test::FakePrograms programs;
  const auto dirs = dirs_in(dir.path() / "home");
  const fs::path root = dir.path() / "root";
  vurn_test::put(vurn_core::state_dir(root) / "x", "");
  vurn_test::put(*dirs.data_dir() / "io.tessaryn.desktop" / "localstorage" / "x", "");
  ASSERT_TRUE(ensure_app_icon(dirs, programs));
  vurn_core::log::Capture capture;
  NoHooks hooks;

  // A root that existed before keeps its data; the shell's folder and the icon this run wrote go.
  hand_over_after_setup({dir.path() / "Tessaryn.AppImage", false}, root, dirs, programs, hooks, true);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Info, "setup closed before registering; removing what it created"), 1u);
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(*dirs.data_dir() / "io.tessaryn.desktop"));
  EXPECT_FALSE(fs::exists(*app_icon_path(dirs)));

  // A root this run created goes too; an icon it did not write stays.
  ASSERT_TRUE(ensure_app_icon(dirs, programs));
  hand_over_after_setup({dir.path() / "Tessaryn.AppImage", true}, root, dirs, programs, hooks, false);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(*app_icon_path(dirs)));
}

TEST(FirstRunHandOver, AnUnreadableSessionLeavesEverything) {
  vurn_test::TempDir dir;
  vurn_test::FakePrograms programs;
  const auto dirs = dirs_in(dir.path() / "home");
  const fs::path root = dir.path() / "root";
  vurn_test::put(vurn_core::session_file_path(root), "{not json");
  vurn_core::log::Capture capture;
  NoHooks hooks;
  hand_over_after_setup({dir.path() / "Tessaryn.AppImage", true}, root, dirs, programs, hooks, false);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Error, "session unreadable after setup; leaving the files in place"), 1u);
  EXPECT_TRUE(fs::exists(vurn_core::session_file_path(root)));
}

TEST(StartAtLogin, TurnedOffWithoutASession) {
  vurn_test::TempDir dir;
  vurn_test::FakePrograms programs;
  const auto dirs = dirs_in(dir.path());
  vurn_test::put(vurn_core::platform::service::app_menu_entry_path(dirs), "[Desktop Entry]\n");
  ASSERT_TRUE(vurn_core::platform::service::set_autostart_entry(dirs, true));
  programs.answer("systemctl", vurn_test::FakePrograms::Answer::exits(0));
  turn_off_start_at_login(dirs, programs);
  EXPECT_EQ(programs.lines(), std::vector<std::string>{"systemctl --user disable --quiet tessaryn.service"});
  EXPECT_FALSE(fs::exists(vurn_core::platform::service::autostart_entry_path(dirs)));

  programs.answer("systemctl", vurn_test::FakePrograms::Answer::exits(1));
  ASSERT_TRUE(vurn_core::platform::service::set_autostart_entry(dirs, true));
  vurn_core::log::Capture capture;
  turn_off_start_at_login(dirs, programs);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Debug, "start at login not turned off"), 1u);
  EXPECT_TRUE(fs::exists(vurn_core::platform::service::autostart_entry_path(dirs)));
}

}  // namespace
}  // namespace tessaryn::ui
