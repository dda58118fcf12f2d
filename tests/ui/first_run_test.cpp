// The application icon and the end of a first run that was left before the device was registered.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

struct NoHooks final : vurn_core::platform::first_run::SystemHooks {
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

std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The icon decodes as a 512 × 512 RGBA picture: chunks with good CRCs, rows inflating to their
// size, a clear corner and an opaque middle.
TEST(AppIcon, DecodesAsA512PixelRgbaPicture) {
  const std::string png = app_icon_png();
  ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  std::map<std::string, std::string> chunks;
  std::vector<std::string> order;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    ASSERT_LE(at + 12 + length, png.size());
    const std::string type = png.substr(at + 4, 4);
    const auto* bytes = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    EXPECT_EQ(::crc32(0, bytes, length + 4), be32(png, at + 8 + length)) << type;
    chunks[type] += png.substr(at + 8, length);
    order.push_back(type);
    at += 12 + length;
  }
  ASSERT_EQ(order, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const std::string& header = chunks["IHDR"];
  ASSERT_EQ(header.size(), 13u);
  EXPECT_EQ(be32(header, 0), 512u);
  EXPECT_EQ(be32(header, 4), 512u);
  EXPECT_EQ(header.substr(8), std::string("\x08\x06\x00\x00\x00", 5));
  const std::size_t row = 1 + 512 * 4;
  std::string raw(row * 512, '\0');
  uLongf raw_size = raw.size();
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(chunks["IDAT"].data()), chunks["IDAT"].size()),
            Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(raw[y * row + 1 + x * 4 + 3]); };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(256, 256), 255);
}

TEST(AppIcon, WrittenOnceAsAPng) {
  vurn_test::TempDir dir;
  vurn_test::FakePrograms programs;
  const auto dirs = dirs_in(dir.path());
  EXPECT_EQ(app_icon_path(dirs), dir.path() / ".local/share/icons/hicolor/512x512/apps/io.tessaryn.Vurn.png");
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
  vurn_test::put(*dirs.data_dir() / "io.tessaryn.Vurn" / "localstorage" / "x", "");
  ASSERT_TRUE(ensure_app_icon(dirs, programs));
  vurn_core::log::Capture capture;
  NoHooks hooks;
  vurn_core::runtime::ManualClock clock;

  // A root that existed before keeps its data; the shell's folder and the icon this run wrote go.
  hand_over_after_setup({dir.path() / "Tessaryn.AppImage", false}, root, dirs, programs, hooks, true, clock);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Info, "setup closed before registering; removing what it created"), 1u);
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(*dirs.data_dir() / "io.tessaryn.Vurn"));
  EXPECT_FALSE(fs::exists(*app_icon_path(dirs)));

  // A root this run created goes too; an icon it did not write stays.
  ASSERT_TRUE(ensure_app_icon(dirs, programs));
  hand_over_after_setup({dir.path() / "Tessaryn.AppImage", true}, root, dirs, programs, hooks, false, clock);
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
  vurn_core::runtime::ManualClock clock;
  hand_over_after_setup({dir.path() / "Tessaryn.AppImage", true}, root, dirs, programs, hooks, false, clock);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Error, "session unreadable after setup; leaving the files in place"), 1u);
  EXPECT_TRUE(fs::exists(vurn_core::session_file_path(root)));
}

// The note of what a first run makes, as the next run reads it: a folder or cache an earlier run
// noted counts only while it is there and only when it is one a first run makes (a folder above
// the icon or the menu entry, a desktop cache); any other path the note names, such as a
// person's empty folder, is none of the run's and stays out of what is taken away.
TEST(FirstRunNote, OnlyWhatAFirstRunMakesAndIsStillThereIsTakenFromAnEarlierNote) {
  vurn_test::TempDir dir;
  const fs::path home = dir.path() / "home", root = dir.path() / "root", data = home / ".local" / "share";
  const auto dirs = dirs_in(home);
  const fs::path icons = data / "icons" / "hicolor" / "512x512" / "apps", persons = home / "Documents";
  fs::create_directories(icons);
  fs::create_directories(persons);
  vurn_test::put(data / "icons" / "hicolor" / "icon-theme.cache", "cache");
  vurn_test::put(desktop_files_note_path(root), "folder\t" + icons.string() + "\nfolder\t" + persons.string() +
                                                    "\nfolder\t" + (data / "applications").string() + "\ncache\t" +
                                                    (data / "icons" / "hicolor" / "icon-theme.cache").string() +
                                                    "\ncache\t" + (persons / "x").string() + "\n");
  DesktopFilesBefore before = desktop_files_before(dirs);
  ASSERT_TRUE(note_desktop_files(root, dirs, before));
  EXPECT_EQ(before.missing_folders, (std::vector<fs::path>{icons, data / "applications"}));
  EXPECT_EQ(before.missing_caches, (std::vector<fs::path>{data / "applications" / "mimeinfo.cache",
                                                          data / "icons" / "hicolor" / "icon-theme.cache"}));
  // Written again whole, for a run killed after this one.
  EXPECT_EQ(vurn_test::slurp(desktop_files_note_path(root)),
            "folder\t" + icons.string() + "\nfolder\t" + (data / "applications").string() + "\ncache\t" +
                (data / "applications" / "mimeinfo.cache").string() + "\ncache\t" +
                (data / "icons" / "hicolor" / "icon-theme.cache").string() + "\n");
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
