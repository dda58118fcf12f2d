// The desktop's colour scheme from the settings portal, against a portal of our own on a session
// bus of the test's own: one that answers ReadOne, one that knows only the older Read (its value
// wrapped twice), and one that answers too late: it holds each call and answers only once the
// program has given up on it (the program waits 500 ms for each), whatever the machine's load.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/ui/context.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/theme.hpp"
#include "app/src/ui/windows.hpp"
#include "tests/desktop/bus_peer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/virtual_display.hpp"

namespace tessaryn::ui {
namespace {

constexpr const char* kPortalXml =
    "<node>"
    " <interface name='org.freedesktop.portal.Settings'>"
    "  <method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='v' direction='out'/></method>"
    "  <method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='v' direction='out'/></method>"
    " </interface>"
    "</node>";

enum class Mode { ReadOne, OnlyRead, Late };

// The portal on a thread and main context of its own, so that the shell's blocking calls from
// the test's thread are answered.
class FakePortal {
 public:
  explicit FakePortal(const std::string& address) : address_(address) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~FakePortal() {
    answer_held();
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  bool ok() const { return owned_; }

  std::atomic<Mode> mode{Mode::ReadOne};
  std::atomic<unsigned> value{1};

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // Answers, on the portal's own thread, the calls held back in the late mode; returns once they
  // are answered, with how many there were.
  std::size_t answer_held() {
    struct Job {
      FakePortal* self;
      std::size_t answered = 0;
      bool done = false;
    } job{this};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          std::vector<std::pair<GDBusMethodInvocation*, bool>> held;
          {
            std::lock_guard lock(job->self->mu_);
            held.swap(job->self->held_);
          }
          for (const auto& [invocation, read] : held) job->self->answer(invocation, read);
          std::lock_guard lock(job->self->mu_);
          job->answered = held.size();
          job->done = true;
          job->self->cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        &job);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job.done; });
    return job.answered;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.emplace_back(method);
    }
    const gchar *ns = nullptr, *key = nullptr;
    g_variant_get(args, "(&s&s)", &ns, &key);
    const Mode mode = self->mode.load();
    const bool known = g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0;
    if (!known || (mode == Mode::OnlyRead && g_strcmp0(method, "ReadOne") == 0)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
      return;
    }
    const bool read = g_strcmp0(method, "Read") == 0;
    if (mode == Mode::Late) {
      // Kept (with the reference GDBus gives the handler) until the test answers it.
      std::lock_guard lock(self->mu_);
      self->held_.emplace_back(invocation, read);
      return;
    }
    self->answer(invocation, read);
  }

  void answer(GDBusMethodInvocation* invocation, bool read) {
    GVariant* value = g_variant_new_uint32(this->value.load());
    // Read wraps the value once more than ReadOne.
    GVariant* out = read ? g_variant_new_variant(value) : value;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", out));
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = vurn_test::connect_to_bus(address_);
    unsigned object = 0;
    if (bus) {
      static const GDBusInterfaceVTable vtable = {&FakePortal::on_method, nullptr, nullptr, {nullptr}};
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      owned_ = vurn_test::own_bus_name(bus, "org.freedesktop.portal.Desktop");
    }
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (bus) {
      g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> owned_{false};
  GMainContext* context_ = nullptr;
  std::vector<std::string> calls_;
  std::vector<std::pair<GDBusMethodInvocation*, bool>> held_;  // and whether each is a Read
};

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

TEST(SystemColorScheme, FromThePortalsAnswer) {
  const auto bus = vurn_test::session_bus();
  if (!bus) GTEST_SKIP() << "dbus-daemon isn't installed";
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(open_display());
  FakePortal portal(*bus);
  ASSERT_TRUE(portal.ok());

  struct Case {
    const char* name;
    Mode mode;
    unsigned value;
    bool dark_before;
    bool dark_after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ReadOne, dark", Mode::ReadOne, 1, false, true, {"ReadOne"}},
      {"ReadOne, light", Mode::ReadOne, 2, true, false, {"ReadOne"}},
      {"only Read, dark (wrapped twice)", Mode::OnlyRead, 1, false, true, {"ReadOne", "Read"}},
      {"ReadOne, no preference: GTK's own", Mode::ReadOne, 0, true, false, {"ReadOne"}},
      {"late: no preference", Mode::Late, 1, true, false, {"ReadOne", "Read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.mode = c.mode;
    portal.value = c.value;
    portal.clear_calls();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.dark_before, nullptr);
    apply_system_color_scheme();
    EXPECT_EQ(prefers_dark(), c.dark_after);
    EXPECT_EQ(portal.calls(), c.calls);
    // The late portal held every call it had until now, after the program had given up on them.
    EXPECT_EQ(portal.answer_held(), c.mode == Mode::Late ? c.calls.size() : 0u);
  }
}

TEST(StartTheme, TheSavedChoiceReachesGtkBeforeAnyWindow) {
  if (!vurn_test::virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
  ASSERT_TRUE(open_display());
  vurn_test::TempDir root;
  struct Case {
    ThemeChoice saved;
    bool dark_before;
    bool dark_after;
  } cases[] = {{ThemeChoice::Dark, false, true}, {ThemeChoice::Light, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(theme_word(c.saved)));
    ASSERT_TRUE(save_theme(root.path(), c.saved));
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.dark_before, nullptr);
    EXPECT_EQ(apply_start_theme(root.path(), std::nullopt), c.saved);
    EXPECT_EQ(prefers_dark(), c.dark_after);
  }
  // A change made while no window is open reaches GTK all the same.
  auto windows = std::make_shared<Windows>(nullptr, main_loop_poster(), [] { return ThemeChoice::System; });
  auto context = build_app_context(AssetProvider::built_in(), "2.5.3");
  Shell shell({&context, root.path() / "data", root.path() / "cache", nullptr});
  windows->set_shell(&shell);
  ASSERT_TRUE(apply_theme_to_windows(*windows, root.path(), std::nullopt, "dark"));
  EXPECT_TRUE(run_main_loop_until([] { return prefers_dark(); }, std::chrono::seconds(5)));
  windows->drop_shell();
}

}  // namespace
}  // namespace tessaryn::ui
