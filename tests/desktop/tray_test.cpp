// The tray over its indicator library: none to be had (the run goes on without a tray), and the
// stand-in library, with which the menu is replaced only when its shape changes, edited text by
// text otherwise, and clicks come back by item id.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "app/src/ui/shell.hpp"
#include "app/src/ui/tray.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/built.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

namespace st = vurn_core::status;

StatusSnapshot ready(bool serving) {
  StatusSnapshot s;
  s.phase = st::Phase::Idle;
  s.device = st::DeviceView{"dev-1", std::string("studio")};
  s.transport_connected = true;
  ModelView m;
  m.pipeline_id = "p1";
  m.model_name = "a.gguf";
  m.installed = true;
  m.serving = serving;
  s.models.push_back(m);
  return s;
}

TEST(Tray, WithoutAnIndicatorLibraryThereIsNoTray) {
  vurn_core::log::Capture capture;
  const std::string_view missing[] = {"libvurn-no-such-indicator.so.1", "/nonexistent/libappindicator3.so.1"};
  EXPECT_EQ(Tray::build(missing, ready(false), nullptr, std::nullopt), nullptr);
  EXPECT_EQ(capture.count(vurn_core::log::Level::Info, "the tray isn't available"), 1u);
  // A library without the indicator's functions is passed over too.
  const std::string_view unfit[] = {"libm.so.6"};
  EXPECT_EQ(Tray::build(unfit, ready(false), nullptr, std::nullopt), nullptr);
}

TEST(Tray, MenusFollowTheSnapshot) {
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(open_display());
  vurn_test::TempDir dir;
  std::vector<std::string> clicks;
  const std::string_view libraries[] = {"libvurn-no-such-indicator.so.1", vurn_test::built::fake_indicator()};
  auto tray = Tray::build(libraries, ready(false), [&](const std::string& id) { clicks.push_back(id); },
                          dir.path() / "icons");
  ASSERT_NE(tray, nullptr);
  void* fake = ::dlopen(vurn_test::built::fake_indicator(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(fake, nullptr);
  auto title = reinterpret_cast<const char* (*)()>(::dlsym(fake, "fake_indicator_title"));
  auto menu = reinterpret_cast<void* (*)()>(::dlsym(fake, "fake_indicator_menu"));
  auto status = reinterpret_cast<int (*)()>(::dlsym(fake, "fake_indicator_status"));
  EXPECT_EQ(status(), 1);
  EXPECT_STREQ(title(), "Tessaryn Vurn\nNo model serving");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "icons" / "io.tessaryn.Vurn-tray.png"));
  EXPECT_EQ(std::filesystem::status(dir.path() / "icons").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(tray->menus_made(), 1);
  void* first_menu = menu();

  // Serving flips a text: the same menu, one label changed.
  tray->update(ready(true), false);
  EXPECT_EQ(tray->menus_made(), 1);
  EXPECT_EQ(menu(), first_menu);
  EXPECT_EQ(tray->texts()[1], "● a.gguf · serving");
  EXPECT_STREQ(title(), "Tessaryn Vurn\nServing a.gguf");

  // Setup opening changes the shape: a new menu.
  tray->update(ready(true), true);
  EXPECT_EQ(tray->menus_made(), 2);
  EXPECT_EQ(tray->shape(), (std::vector<std::string>{"item:setup", "item:quit"}));
  tray->update(ready(true), false);
  EXPECT_EQ(tray->menus_made(), 3);

  // A click reports its item's id.
  EXPECT_TRUE(tray->activate("Open Vurn"));
  EXPECT_TRUE(tray->activate("● a.gguf · serving"));
  EXPECT_FALSE(tray->activate("studio — online"));  // the disabled header line
  EXPECT_EQ(clicks, (std::vector<std::string>{"preferences", "serve:p1"}));
}

}  // namespace
}  // namespace tessaryn::ui
