// The apps list's rows: the state words (with paused and off), the waiting changes and their
// flags, the routing note only for a connected app with a readable routing, the invitations, the
// row's JSON and the whole list in the registry's order.

#include <gtest/gtest.h>

#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/change.hpp"
#include "core/connect/connect_folder.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/rows.hpp"
#include "core/connect/stores.hpp"
#include "core/json/write.hpp"
#include "tests/connect/connect_test.hpp"
#include "tests/support/fake_integration.hpp"
#include "tests/support/pipelines.hpp"

namespace {

using namespace connect_test;
using FakeApps = vurn_test::FakeAppsRegistry;
using vurn_test::offered;
namespace pol = vurn_core::policy;

// Fixture for the list tests: a temporary connect folder, three fake apps and a fixed set of
// served models. A test changes files through the connect functions or by hand, then calls rows()
// to build the list anew, so each call shows what is on disk at that moment.
struct Rows : ::testing::Test {
  // Stays the first member: apps and root are initialised from f.home and f.tmp, and members are
  // built in the order of their declaration.
  Folder f;
  FakeApps apps{f.home};
  fs::path root = f.tmp.path();
  // Only qwen has a display name, so a status line can tell whether the display name or the bare
  // name was used.
  std::vector<cn::ServedModelView> served{{"qwen", "Qwen 3", 32768, true, true}, {"llama", std::nullopt, 8192, true, false}};
  // A routing that notes Anthropic's features for Claude.
  pol::RoutingPolicyDocument policy = anthropic_fallback_policy();
  // The view keeps the address of policy and no copy, so the policy has to live as long as the
  // view. Both are members of the fixture, which ensures that.
  cn::RoutingView routing{{}, &policy};

  // A null r stands for a routing that could not be read. The failure check is EXPECT because
  // gtest's ASSERT macros return void and can't be used in a function with a result; a failed list
  // comes back empty.
  std::vector<cn::AppRow> rows(const cn::RoutingView* r) {
    auto list = cn::list_tools(apps.registry, root, f.state.used, served, r);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<cn::AppRow>{};
  }
  // Claude is the second app of the registry, between opencode at 0 and codex at 2. The bounds
  // check of at() turns an empty list into an exception that gtest reports.
  cn::AppRow claude(const cn::RoutingView* r) { return rows(r).at(1); }
};

TEST_F(Rows, OneRowPerAppInTheRegistrysOrderWithTheirStates) {
  // Only codex is connected, so the same list holds a connected row and an off row without a
  // model.
  ASSERT_TRUE(cn::connect_app({}, *apps.codex, f.dir, f.state.used, {offered("qwen")}, {}));
  auto list = rows(&routing);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "opencode");
  EXPECT_EQ(list[0].name, "OpenCode");
  EXPECT_EQ(list[0].state, "off");
  EXPECT_EQ(list[0].model, std::nullopt);
  EXPECT_EQ(list[2].id, "codex");
  EXPECT_EQ(list[2].state, "connected");
  EXPECT_EQ(list[2].model, std::optional<std::string>("qwen"));
  EXPECT_EQ(list[2].status, "Settings saved · Qwen 3") << "the status line as the status list words it";
  EXPECT_TRUE(list[2].installed);
  EXPECT_TRUE(list[2].picks_model);

  // The connection stays recorded while the app's own config is swapped for other content, which
  // makes the state "edited" and not "off". Deleting the file below gives "missing" for the same
  // connection.
  vurn_test::put(apps.codex->config(), "{\"model\": \"mine\"}");
  EXPECT_EQ(rows(&routing)[2].state, "edited");
  fs::remove(apps.codex->config());
  EXPECT_EQ(rows(&routing)[2].state, "missing");

  // Paused as a whole, or only for a project folder.
  ASSERT_TRUE(cn::write_paused_apps(f.dir, {cn::Paused{"opencode", std::nullopt, std::nullopt, std::nullopt, {}}}));
  EXPECT_EQ(rows(&routing)[0].state, "paused");
  // This write replaces the pause of the whole app with one for /work/p alone. The app's row
  // stands for the app outside project folders, so it falls back from "paused" to "off".
  ASSERT_TRUE(cn::write_paused_apps(f.dir, {cn::Paused{"opencode", "/work/p", std::nullopt, std::nullopt, {}}}));
  EXPECT_EQ(rows(&routing)[0].state, "off");
}

TEST_F(Rows, WaitingChangesInFileOrderWithTheirFlags) {
  ASSERT_TRUE(cn::connect_app({}, *apps.claude, f.dir, f.state.used, {offered("qwen")}, {}));
  // Changes of two apps are interleaved: claude's row has to pick 1 and 3 in that order and leave
  // 2 to codex.
  ASSERT_TRUE(cn::write_pending_changes(f.dir, {pending("1", "claude", cn::PendingChange::disconnect(), 100, "code"),
                                                pending("2", "codex", cn::PendingChange::connect("qwen")),
                                                pending("3", "claude", cn::PendingChange::update(), 100, "desktop")}));
  const auto row = claude(&routing);
  const auto offered_now = cn::describe_app_route(served, routing);
  // The expected texts come from the app's own waiting_change_text with the route now offered, so
  // the test fixes which changes are shown and their order, not their wording.
  EXPECT_EQ(row.pending, (std::vector<std::string>{
                             apps.claude->waiting_change_text(pending("1", "claude", cn::PendingChange::disconnect(), 100, "code"), offered_now),
                             apps.claude->waiting_change_text(pending("3", "claude", cn::PendingChange::update(), 100, "desktop"), offered_now)}));
  EXPECT_TRUE(row.waiting_disconnect);
  EXPECT_FALSE(row.waiting_connect) << "an update sets neither";
  EXPECT_TRUE(rows(&routing)[2].waiting_connect);
  EXPECT_FALSE(rows(&routing)[2].waiting_disconnect);

  // Damage to this file must not fail the whole list: rows() still expects a result, and only the
  // waiting changes go empty.
  vurn_test::put(f.dir / "pending.json", "{ not json");
  EXPECT_TRUE(claude(&routing).pending.empty()) << "an unreadable list shows no waiting change";
}

TEST_F(Rows, TheRoutingNoteOnlyForAConnectedAppWithTheRoutingKnown) {
  EXPECT_EQ(claude(&routing).note, std::nullopt) << "not connected";
  ASSERT_TRUE(cn::connect_app({}, *apps.claude, f.dir, f.state.used, {offered("qwen")}, {}));
  EXPECT_EQ(claude(&routing).note, cn::routing_notes_for_app(cn::apps::claude_code::descriptor(), routing));
  // The comparison above would also hold if both sides were empty, so this makes sure that the
  // policy really yields a note.
  EXPECT_NE(claude(&routing).note, std::nullopt);
  EXPECT_EQ(claude(nullptr).note, std::nullopt) << "the desired state could not be read";
}

TEST_F(Rows, InvitationsAreOffAfterTwoRefusalsOrWhenSuppressed) {
  // The invitation's values are suppressed, shown, refusals and last shown. Three showings with
  // one refusal leave invitations on, a second refusal turns them off, and suppression does so
  // with no refusal at all.
  struct Case {
    cn::Invitation invitation;
    bool off;
  } cases[] = {
      {{false, 3, 1, std::nullopt}, false},
      {{false, 3, 2, std::nullopt}, true},
      {{true, 0, 0, std::nullopt}, true},
  };
  EXPECT_FALSE(claude(&routing).invitations_off) << "no invitations file";
  for (const auto& c : cases) {
    // Each round overwrites the file with a single record, so no case inherits the refusals of the
    // one before.
    vurn_test::put(f.dir / "invitations.json", cn::invitations_text({{"claude", c.invitation}}));
    EXPECT_EQ(claude(&routing).invitations_off, c.off) << c.invitation.refusals << " " << c.invitation.suppressed;
  }
}

// The fields are set in another order than the one expected, so the order has to come from
// app_row_json. An absent model or note is written as null and not left out, and status goes out
// under the key "summary".
TEST(AppRowJson, KeysInTheWindowsOrder) {
  cn::AppRow row;
  row.status = "Connected · qwen";
  row.pending = {"later"};
  row.id = "codex";
  row.name = "Codex";
  row.state = "connected";
  row.installed = true;
  row.picks_model = true;
  row.waiting_disconnect = true;
  EXPECT_EQ(vurn_core::json::write_compact(cn::app_row_json(row)),
            R"({"id":"codex","name":"Codex","installed":true,"state":"connected","model":null,)"
            R"("summary":"Connected · qwen","picks_model":true,"pending":["later"],"waiting_connect":false,)"
            R"("waiting_disconnect":true,"note":null,"invitations_off":false})");
}

TEST(ServedModelViews, TheSnapshotsLanguageModelsUnderTheirServingNames) {
  vurn_core::status::StatusSnapshot snapshot;
  vurn_core::status::ModelView lm;
  lm.pipeline_id = "p1";
  lm.model_name = "qwen.gguf";
  lm.display_name = "Qwen 3";
  lm.alias = "qwen";
  lm.serving = true;
  lm.context = 32768;
  lm.tools = true;
  // A copy of the language model with another id and alias: nothing in the snapshot marks it as a
  // transcriber, so only the desired state's pipeline p2 can rule it out.
  vurn_core::status::ModelView stt = lm;
  stt.pipeline_id = "p2";
  stt.alias = "whisper";
  // Keeps the alias qwen but has an id that no installed pipeline carries. Matching by alias
  // instead of pipeline id would let it through as a second view.
  vurn_core::status::ModelView unknown = lm;
  unknown.pipeline_id = "p9";
  snapshot.models = {lm, stt, unknown};
  vurn_core::state::desired::DesiredState desired;
  desired.pipelines = {vurn_test::installed(vurn_test::language_model("p1", "qwen.gguf", "qwen")),
                       vurn_test::installed(vurn_test::transcriber("p2", "whisper.bin", "whisper"))};
  const auto views = cn::served_model_views(snapshot, desired);
  ASSERT_EQ(views.size(), 1u) << "no transcriber, nothing the desired state lacks";
  EXPECT_EQ(views[0].name, "qwen");
  EXPECT_EQ(views[0].display_name, std::optional<std::string>("Qwen 3"));
  EXPECT_EQ(views[0].context, std::optional<std::uint32_t>(32768));
  EXPECT_EQ(views[0].tools, std::optional<bool>(true));
  EXPECT_TRUE(views[0].serving);
}

TEST_F(Rows, TheWindowsListReadsTheDesiredStateForTheSnapshot) {
  ASSERT_TRUE(cn::connect_app({}, *apps.codex, f.dir, f.state.used, {offered("qwen")}, {}));
  vurn_core::status::StatusSnapshot snapshot;
  vurn_core::status::ModelView lm;
  lm.pipeline_id = "p1";
  lm.display_name = "Qwen 3";
  lm.alias = "qwen";
  lm.serving = true;
  snapshot.models = {lm};
  // No desired state yet: the snapshot's model is none the device serves.
  auto none = cn::list_tools(apps.registry, root, f.state.used, snapshot);
  // A missing desired state is no error: the list is still built, with no served models to match
  // the connection against.
  ASSERT_TRUE(none);
  // Without a served view there is no display name to look up, so the line falls back to the
  // connected name qwen and says that it isn't serving.
  EXPECT_EQ((*none)[2].status, "Settings saved · qwen · model not serving now");
  EXPECT_EQ((*none)[2].model, std::optional<std::string>("qwen"));
  vurn_core::state::desired::DesiredState desired;
  desired.pipelines = {vurn_test::installed(vurn_test::language_model("p1", "qwen.gguf", "qwen"))};
  // Saved under root, the same folder that list_tools gets. With p1 now known as a language model,
  // the unchanged snapshot yields the display name in the status line.
  ASSERT_TRUE(vurn_core::state::desired::save_desired_state(desired, root));
  auto known = cn::list_tools(apps.registry, root, f.state.used, snapshot);
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 3u);
  EXPECT_EQ((*known)[2].status, "Settings saved · Qwen 3");
  EXPECT_EQ((*known)[2].state, "connected");
}

}  // namespace
