// Which window may invoke which page command, and the application's permission manifest.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/ui/acl.hpp"

namespace tessaryn::ui {
namespace {

// A call is allowed when three things agree: the command is in the table, the window's label is
// one it is granted to, and the page comes from the app's origin. Rows differ from an allowed one
// mostly in a single input, so a failure points at the check that broke.
TEST(PageAcl, CommandsByWindow) {
  const AccessTable table;
  struct Case {
    const char* command;
    const char* window;
    bool app_page;
    bool allowed;
  } cases[] = {
      {"prompt_view", "connect-prompt", true, true},
      {"prompt_view", "preferences", true, true},
      {"prompt_view", "setup", true, true},
      {"status", "connect-prompt", true, false},
      {"get_theme", "connect-prompt", true, false},
      {"set_serving", "connect-prompt", true, false},
      {"bubble_fit", "connect-prompt", true, true},
      {"bubble_fit", "preferences", true, true},
      {"open_preferences", "connect-prompt", true, true},
      {"open_preferences", "setup", true, true},
      {"uninstall_device", "setup", true, true},
      {"setup_begin", "preferences", true, true},
      // Labels match exactly.
      {"status", "Preferences", true, false},
      {"status", "preferences2", true, false},
      {"status", "", true, false},
      // A page off the app's origin holds nothing.
      {"status", "preferences", false, false},
      {"prompt_view", "connect-prompt", false, false},
      // Names outside the table, whatever window asks: the guard's, misspellings, shell operations.
      {"guard_answer", "preferences", true, false},
      {"guard_alerts", "guard-alert", true, false},
      {"bubble_fit", "guard-alert", true, false},
      {"statu", "preferences", true, false},
      {"emit", "preferences", true, false},
      {"listen", "connect-prompt", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.allows(c.command, c.window, c.app_page), c.allowed) << c.command << " from " << c.window;
  }
}

TEST(PageAcl, EveryCommandIsGrantedToBothMainWindowsAndThePromptsToTheConnectPrompt) {
  const AccessTable table;
  // The manifest test's 86 and its index 43 follow from this number, so adding a command means
  // changing all three.
  EXPECT_EQ(table.size(), 43u);
  EXPECT_TRUE(std::is_sorted(kPageCommands.begin(), kPageCommands.end()));
  int both = 0;
  for (auto command : kPageCommands) {
    const auto* grants = table.grants(command);
    // An ungranted command would give a null pointer, and the lines below dereference it.
    ASSERT_NE(grants, nullptr);
    // Order within the list matters: the main windows' grant is last, and where there are two, the
    // connect prompt's comes first.
    EXPECT_EQ(grants->back(), (Grant{{"preferences", "setup"}}));
    if (grants->size() == 2) {
      ++both;
      EXPECT_EQ(grants->front(), (Grant{{"connect-prompt"}})) << command;
    }
  }
  // Granting the connect prompt one more command, or one less, changes this count, so its reach
  // can't shift unnoticed.
  EXPECT_EQ(both, 10);
}

TEST(PageAcl, TheManifestHoldsTwoOneCommandPermissionsPerCommand) {
  const auto manifest = app_permission_manifest();
  // 43 commands, each with one allow and one deny permission, make 86.
  ASSERT_EQ(manifest.size(), 86u);
  const auto& not_now = manifest.at("allow-prompt-not-now");
  // The identifier swaps the command's underscores for hyphens, while the list inside keeps the
  // command's own spelling: prompt_not_now becomes allow-prompt-not-now.
  EXPECT_EQ(not_now, (Permission{"allow-prompt-not-now", {"prompt_not_now"}, {}}));
  EXPECT_EQ(manifest.at("deny-prompt-not-now"), (Permission{"deny-prompt-not-now", {}, {"prompt_not_now"}}));
  EXPECT_TRUE(manifest.contains("allow-status"));
  EXPECT_TRUE(manifest.contains("allow-open-control"));
  EXPECT_EQ(manifest.at("allow-open-control").allowed, std::vector<std::string>{"open_control"});
  // Ordered by identifier: every allow- before every deny-, set-model-settings before set-run-at-login.
  std::vector<std::string> ids;
  for (const auto& [id, p] : manifest) {
    EXPECT_EQ(id, p.identifier);
    EXPECT_EQ(p.allowed.size() + p.denied.size(), 1u) << id;
    // Together with the sum of one above, this pins which list is filled: an allow- entry has one
    // allowed command and no denied one, and a deny- entry the reverse.
    EXPECT_EQ(id.starts_with("allow-"), p.denied.empty()) << id;
    ids.push_back(id);
  }
  EXPECT_EQ(ids[0], "allow-apply-update");
  // The 43 allow- entries take indexes 0 to 42, so the first deny- entry stands at 43.
  EXPECT_EQ(ids[43], "deny-apply-update");
  const auto at = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(at("allow-set-model-settings"), at("allow-set-run-at-login"));
  // The hyphen sorts before letters, so set-theme comes ahead of setup-begin.
  EXPECT_LT(at("allow-set-theme"), at("allow-setup-begin"));
}

TEST(PageAcl, RefusalText) { EXPECT_EQ(acl_refusal("status"), "Command status not allowed by ACL"); }

}  // namespace
}  // namespace tessaryn::ui
