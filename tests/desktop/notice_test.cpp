// What the person is told outside the windows: a desktop notification through the session bus's
// notification service (a stand-in here), whose "Details" opens a small window with the exact
// text; with no such service the small window says it at once.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/src/ui/notice.hpp"
#include "app/src/ui/shell.hpp"
#include "tests/desktop/notification_service.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/support/built.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

using namespace std::chrono_literals;

// The small window titled `title` on the screen: its sentence and the text under its "Details"
// ("" when it has none), and whether that text can be selected.
struct NoticeWindow {
  std::string sentence, details;
  bool selectable = false;
};
std::optional<NoticeWindow> notice_window(const std::string& title) {
  std::optional<NoticeWindow> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    const gchar* t = gtk_window_get_title(GTK_WINDOW(w));
    if (!t || title != t) continue;
    NoticeWindow found;
    gchar* text = nullptr;
    g_object_get(w, "text", &text, nullptr);
    found.sentence = text ? text : "";
    g_free(text);
    GList* kids =
        gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(w))));
    for (GList* k = kids; k; k = k->next) {
      if (!GTK_IS_EXPANDER(k->data)) continue;
      if (g_strcmp0(gtk_expander_get_label(GTK_EXPANDER(k->data)), "Details") != 0) continue;
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(k->data));
      if (GTK_IS_LABEL(label)) {
        found.details = gtk_label_get_text(GTK_LABEL(label));
        found.selectable = gtk_label_get_selectable(GTK_LABEL(label));
      }
    }
    g_list_free(kids);
    out = found;
  }
  g_list_free(all);
  return out;
}

void close_notice_windows() {
  GList* all = gtk_window_list_toplevels();
  std::vector<GtkWidget*> dialogs;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data)) dialogs.push_back(GTK_WIDGET(l->data));
  }
  g_list_free(all);
  for (GtkWidget* d : dialogs) gtk_widget_destroy(d);
}

// The small window with its Details opened, saved as the screen shows it.
void save_notice_screenshot(const char* name) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(l->data));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* k = kids; k; k = k->next) {
      if (GTK_IS_EXPANDER(k->data)) gtk_expander_set_expanded(GTK_EXPANDER(k->data), TRUE);
    }
    g_list_free(kids);
  }
  g_list_free(all);
  run_main_loop_until([] { return false; }, 500ms);
  const auto file = std::filesystem::path(vurn_test::built::screenshot_dir()) / name;
  std::filesystem::create_directories(file.parent_path());
  EXPECT_TRUE(save_screen_png(file, 0, 0, 10, 10));
}

TEST(Notice, ANotificationWithItsDetailsOrElseAWindowOfItsOwn) {
  const auto bus = vurn_test::session_bus();
  if (!bus) GTEST_SKIP() << "dbus-daemon isn't installed";
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(open_display());
  vurn_test::paint_root_window(0x2e8b57);
  const commands::Notice failed{"Tessaryn Vurn update",
                                "Update to 2.6.1 failed: checksum mismatch; nothing was changed.",
                                "checksum mismatch: expected 0a1b, got 9f8e"};
  const commands::Notice plain{"Tessaryn Vurn update", "No update is available; this is the latest version.", ""};

  // No notification service on this desktop: the window says it, the exact text under Details.
  show_notice(failed);
  std::optional<NoticeWindow> seen;
  ASSERT_TRUE(vurn_test::eventually([&] { return (seen = notice_window(failed.title)).has_value(); }, 10s,
                                    vurn_test::turn_main_loop));
  EXPECT_EQ(seen->sentence, failed.sentence);
  EXPECT_EQ(seen->details, failed.details);
  EXPECT_TRUE(seen->selectable);
  save_notice_screenshot("tray-update-failed.png");
  close_notice_windows();

  // With one: a notification, "Details" among its actions only when there is more to say, and
  // no window until the person asks for the details.
  vurn_test::NotificationService service(*bus);
  ASSERT_TRUE(service.ok());
  show_notice(failed);
  ASSERT_TRUE(vurn_test::eventually([&] { return service.shown.size() == 1; }, 10s, vurn_test::turn_main_loop));
  EXPECT_EQ(service.shown[0].summary, failed.title);
  EXPECT_EQ(service.shown[0].body, failed.sentence);
  EXPECT_EQ(service.shown[0].actions, (std::vector<std::string>{"details", "Details"}));
  vurn_test::turn_main_loop();
  EXPECT_FALSE(notice_window(failed.title));
  service.click("details");
  ASSERT_TRUE(vurn_test::eventually([&] { return (seen = notice_window(failed.title)).has_value(); }, 10s,
                                    vurn_test::turn_main_loop));
  EXPECT_EQ(seen->details, failed.details);
  close_notice_windows();

  show_notice(plain);
  ASSERT_TRUE(vurn_test::eventually([&] { return service.shown.size() == 2; }, 10s, vurn_test::turn_main_loop));
  EXPECT_EQ(service.shown[1].body, plain.sentence);
  EXPECT_TRUE(service.shown[1].actions.empty());
  vurn_test::turn_main_loop();
  EXPECT_FALSE(notice_window(plain.title));
}

// A failure told on standard error in lines ("error: ", what to do, "details: ") in the small
// window: the sentences a person reads, the exact error under Details, and the caller told once
// the window is closed.
TEST(Notice, AFailuresLinesInTheWindowAndItsClosingTold) {
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(open_display());
  const struct {
    const char* lines;
    const char* sentence;
    const char* details;
  } cases[] = {
      {"error: this device is signed in, but Tessaryn Vurn couldn't be installed to run on its own: no systemd "
       "user manager answers here\nStart it with `/r/tessaryn run` when you want it running, or run "
       "`/r/tessaryn service install` once this account has a user manager.\ndetails: io: exit status 1\n",
       "This device is signed in, but Tessaryn Vurn couldn't be installed to run on its own: no systemd user "
       "manager answers here. Start it with `/r/tessaryn run` when you want it running, or run `/r/tessaryn "
       "service install` once this account has a user manager.",
       "io: exit status 1"},
      {"error: this device is signed in, but Tessaryn Vurn couldn't be installed to run on its own.\nStart the "
       "downloaded program again to finish installing.\ndetails: io: No space left on device\n",
       "This device is signed in, but Tessaryn Vurn couldn't be installed to run on its own. Start the "
       "downloaded program again to finish installing.",
       "io: No space left on device"},
      {"error: the setup run couldn't be finished: bad_alloc\n", "The setup run couldn't be finished: bad_alloc.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const commands::Notice notice = notice_from_error_lines("Tessaryn Vurn wasn't installed", c.lines);
    EXPECT_EQ(notice.sentence, c.sentence);
    EXPECT_EQ(notice.details, c.details);
    int closed = 0;
    show_notice_window(notice, [&] { ++closed; });
    std::optional<NoticeWindow> seen;
    ASSERT_TRUE(vurn_test::eventually([&] { return (seen = notice_window(notice.title)).has_value(); }, 10s,
                                      vurn_test::turn_main_loop));
    EXPECT_EQ(seen->sentence, c.sentence);
    EXPECT_EQ(seen->details, c.details);
    EXPECT_EQ(closed, 0);
    close_notice_windows();
    EXPECT_EQ(closed, 1);
  }
}

}  // namespace
}  // namespace tessaryn::ui
