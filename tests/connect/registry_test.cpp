// The integration interface's descriptions, defaults and registry, and the offered models' order,
// labels and choice.

#include <gtest/gtest.h>

#include "core/connect/apps.hpp"
#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/apps/opencode/entry.hpp"
#include "core/connect/catalog.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/offered.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "tests/connect/apps_test.hpp"
#include "tests/support/fake_integration.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace cn = vurn_core::connect;
using vurn_test::offered;
using namespace std::chrono_literals;

// The registry the agent runs with, over a home where none of the apps is installed.
struct AgentApps {
  // The fixture comes first because members are initialised in declaration order and the
  // registry's initialiser reads four things from it. Swapping the two would hand the registry an
  // unconstructed fixture.
  apps_test::Fixture f;
  cn::Registry registry = cn::apps_registry(f.setup(), f.inspector, f.clock, f.state);
};

// Collects the ids into a vector and compares it whole, so adding, dropping or reordering an app
// fails here.
TEST(Registry, HoldsTheThreeAppsInOrderAndFindsOnlyExactIds) {
  AgentApps agent;
  const auto& registry = agent.registry;
  std::vector<std::string> ids;
  for (const auto& app : registry.all()) ids.push_back(app->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "claude", "codex"}));
  for (const char* id : {"codex", "claude", "opencode"}) {
    // The assertion stops the test before the next line dereferences a null result.
    ASSERT_NE(registry.find(id), nullptr) << id;
    EXPECT_EQ(registry.find(id)->id(), id);
  }
  // The near misses differ by case, a trailing space, an extra letter or a cut-off ending, plus
  // the empty id, so a lookup that trimmed, folded case or matched prefixes would be caught.
  for (const char* id : {"Claude", "claude ", "", "codexx", "open"}) {
    EXPECT_EQ(registry.find(id), nullptr) << '"' << id << '"';
  }
}

// Codex and OpenCode are connected all the same (the command line notes that they weren't
// found); Claude, with neither of its parts there, has nothing to connect.
TEST(Registry, AppsNotOnThisComputerAreNotInstalledNorRunning) {
  AgentApps agent;
  for (const auto& app : agent.registry.all()) {
    EXPECT_FALSE(app->is_installed()) << app->id();
    EXPECT_FALSE(app->is_running()) << app->id();
  }
  // The model list isn't empty, so the refusal can't be put down to having no model to connect.
  auto claude =
      agent.registry.find("claude")->connect_integration({}, agent.f.apps.connect_dir(), {offered("m")}, {});
  ASSERT_FALSE(claude);
  // The page is read from the descriptor, so the expected text follows a change of address while
  // the wording around it stays fixed.
  EXPECT_EQ(claude.error().text(), "Claude isn't on this computer; get it from " +
                                       std::string(cn::apps::claude_code::descriptor().download_page));
  // The state queries and the refused connect must leave nothing behind in the home directory.
  EXPECT_TRUE(std::filesystem::is_empty(agent.f.apps.home()));
}

// Asks the three apps the same questions, so that an app's own answer shows up against the default
// one.
TEST(Registry, DefaultsAndPerAppAnswers) {
  AgentApps agent;
  const auto& registry = agent.registry;
  const auto* claude = registry.find("claude");
  const auto* codex = registry.find("codex");
  const auto* opencode = registry.find("opencode");
  // The longer interval belongs to Claude's "code" part. Its desktop part, no part at all, and the
  // other apps get 5 seconds, even when Codex is handed the same part name.
  EXPECT_EQ(claude->recheck_interval(std::string("code")), 15s);
  EXPECT_EQ(claude->recheck_interval(std::string("desktop")), 5s);
  EXPECT_EQ(claude->recheck_interval(std::nullopt), 5s);
  EXPECT_EQ(codex->recheck_interval(std::string("code")), 5s);
  EXPECT_EQ(opencode->recheck_interval(std::nullopt), 5s);
  EXPECT_EQ(claude->part_display_name("code"), "Claude Code");
  // The part name is misspelt on purpose: an unrecognised part gets the desktop name instead of an
  // error.
  EXPECT_EQ(claude->part_display_name("desktp"), "Claude Desktop");
  // Codex answers with its own name for a part it doesn't have.
  EXPECT_EQ(codex->part_display_name("code"), "Codex");
  EXPECT_FALSE(claude->unticks_without_model());
  EXPECT_TRUE(codex->unticks_without_model());
  EXPECT_TRUE(claude->unticks_at_shutdown());
  // OpenCode sees the model under a "tessaryn/" prefix, so "m" becomes "tessaryn/m", while Codex
  // gets the name unchanged.
  EXPECT_EQ(opencode->app_model_name("m"), "tessaryn/m");
  EXPECT_EQ(codex->app_model_name("m"), "m");
  // A document with ANTHROPIC_BASE_URL under "env" is taken as the code part's. An empty object
  // falls to desktop, and Codex names no part even for the same document.
  auto code = vurn_core::json::Value::object(
      {{"env", vurn_core::json::Value::object({{"ANTHROPIC_BASE_URL", vurn_core::json::Value("http://x")}})}});
  EXPECT_EQ(claude->part_of_document(code), std::optional<std::string>("code"));
  EXPECT_EQ(claude->part_of_document(vurn_core::json::Value::object()), std::optional<std::string>("desktop"));
  EXPECT_EQ(codex->part_of_document(code), std::nullopt);
}

// Runs a table of descriptor and option pairs through the check. Refused options are joined into
// one message, as in "--context, --project", rather than stopping at the first.
TEST(Descriptors, RefusedOptionsAreNamedInOrder) {
  struct Case {
    const cn::AppDescriptor& app;
    // Options a row doesn't name keep their defaults. Designated initialisers have to follow the
    // members' declaration order, so reordering the struct can break these rows.
    cn::GivenOptions given;
    // Empty means the options are accepted; otherwise this is the exact error detail expected.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {cn::apps::codex::descriptor(), {.context = true}, "Codex takes no --context"},
      {cn::apps::claude_code::descriptor(),
       {.context = true, .project = true},
       "Claude takes no --context, --project"},
      {cn::apps::claude_code::descriptor(), {.model = true, .print = true}, std::nullopt},
      {cn::apps::opencode::descriptor(), {true, true, true, true}, std::nullopt},
      {cn::apps::codex::descriptor(), {.print = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = cn::unsupported_options_error(c.app, c.given);
    if (c.error) {
      // The error may be read only once the result is known to have failed.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().detail(), *c.error);
    } else {
      EXPECT_TRUE(checked) << c.app.id;
    }
  }
  EXPECT_EQ(cn::descriptor_for_app("codex")->own_keys, (std::vector<std::string>{"model", "model_reasoning_effort"}));
  EXPECT_TRUE(cn::apps::claude_code::descriptor().needs_claude_gateway);
  EXPECT_FALSE(cn::apps::opencode::descriptor().edits_by_keys);
}

// Follows the model's label from least to most information: no model, a bare name, a display name
// from the served list, then a label from the map.
TEST(Integration, DefaultConnectedTextAndLabels) {
  AgentApps agent;
  const auto& registry = agent.registry;
  const auto* codex = registry.find("codex");
  std::vector<cn::OfferedModel> served{offered("qwen"), offered("llama")};
  served[0].display_name = "Qwen 3";
  EXPECT_EQ(codex->connected_text(std::nullopt, &served, {}), "Connected");
  // A null list means nothing is known about what is serving, so the name is shown without a
  // warning. With a list that lacks the name, as for "gone" below, the text adds that the model
  // isn't serving.
  EXPECT_EQ(codex->connected_text(std::string("qwen"), nullptr, {}), "Connected · qwen");
  EXPECT_EQ(codex->connected_text(std::string("qwen"), &served, {}), "Connected · Qwen 3");
  EXPECT_EQ(codex->connected_text(std::string("gone"), &served, {}), "Connected · gone · model not serving now");
  EXPECT_EQ(codex->connected_text(std::string("llama"), &served, {{"llama", "Llama from the map"}}),
            "Connected · Llama from the map");
  // The first entry of a name decides, even when a later one has a display name.
  std::vector<cn::OfferedModel> twice{offered("x"), offered("x")};
  twice[1].display_name = "later";
  EXPECT_EQ(cn::model_label("x", &twice, {}), "x");
}

TEST(Integration, SinglePartWaitingTexts) {
  AgentApps agent;
  const auto& registry = agent.registry;
  const auto* codex = registry.find("codex");
  std::vector<cn::OfferedModel> served{offered("qwen", 32768, true)};
  // Wraps a change in a pending record for Codex and returns its waiting text, so the checks below
  // differ just in the change and the served list.
  auto text = [&](cn::PendingChange change, const std::vector<cn::OfferedModel>& s) {
    cn::Pending p;
    p.tool = "codex";
    p.change = std::move(change);
    return codex->waiting_change_text(p, s);
  };
  EXPECT_EQ(text(cn::PendingChange::disconnect(), served),
            "Codex goes back to your own setup once it's closed; it uses Tessaryn Vurn until then");
  EXPECT_EQ(text(cn::PendingChange::update(), served), "Codex takes up the models serving now once it's closed");
  EXPECT_EQ(text(cn::PendingChange::connect("gone"), served),
            "Codex switches to gone once it's closed, but gone isn't serving now");
  // An empty list gives the same text as a list that merely lacks the model.
  EXPECT_EQ(text(cn::PendingChange::connect("gone"), {}),
            "Codex switches to gone once it's closed, but gone isn't serving now");
  // With no model named, the text settles on one from the served list, here "qwen", and uses its
  // route label, hence "via Tessaryn".
  EXPECT_EQ(text(cn::PendingChange::connect(std::nullopt), served), "Codex switches to qwen via Tessaryn once it's closed");
}

TEST(OfferedModels, RankOrderLabelsAndChoice) {
  // The third argument outweighs the context size: "a" with true comes first, "c" with none given
  // next, and "b" with false last, though 131072 is the largest context.
  std::vector<cn::OfferedModel> models{offered("b", 131072, false), offered("c"), offered("a", 32768, true)};
  auto ranked = cn::rank_offered_models(models);
  std::vector<std::string> names;
  // Ranking yields pointers to models rather than copies.
  for (const auto* m : ranked) names.push_back(m->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b"}));

  cn::OfferedModel peer = offered("m");
  peer.display_name = "Big M";
  peer.route = cn::RouteKind::Label;
  peer.label = "Big M on a peer";
  // For a labelled route the label wins over the display name "Big M".
  EXPECT_EQ(cn::route_label(peer), "Big M on a peer via Tessaryn");
  EXPECT_EQ(cn::route_label(offered("local")), "local via Tessaryn");
  cn::OfferedModel policy = offered("route");
  policy.route = cn::RouteKind::ByPolicy;
  policy.display_name = "Routed";
  EXPECT_EQ(cn::route_label(policy), "Routed via Tessaryn");
  EXPECT_TRUE(cn::served_on_device(offered("x")));
  EXPECT_FALSE(cn::served_on_device(policy));

  // With no name asked for, the top-ranked model is chosen, not the first listed, which is "b".
  EXPECT_EQ(*cn::resolve_app_model(models, std::nullopt), "a");
  EXPECT_EQ(*cn::resolve_app_model(models, std::string("b")), "b");
  // Names match by exact case, so "A" doesn't find "a". The error then lists the choices in the
  // order given, b, c, a, not in ranked order.
  auto upper = cn::resolve_app_model(models, std::string("A"));
  ASSERT_FALSE(upper);
  EXPECT_STREQ(upper.error().category(), "model_not_offered");
  EXPECT_EQ(upper.error().detail(), "'A' isn't serving here; choose one of: b, c, a");
  // An empty list has its own category, so callers can tell "nothing serves" from "that one isn't
  // offered".
  auto none = cn::resolve_app_model({}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_STREQ(none.error().category(), "no_model_served");
  // Choosing falls back where resolving fails: "zz" isn't offered, so the second candidate "c" is
  // taken. With neither name the top-ranked "a" is used, and an empty list gives no choice.
  EXPECT_EQ(cn::choose_app_model(models, std::string("zz"), std::string("c")), std::optional<std::string>("c"));
  EXPECT_EQ(cn::choose_app_model(models, std::nullopt, std::nullopt), std::optional<std::string>("a"));
  EXPECT_EQ(cn::choose_app_model({}, std::string("a"), std::nullopt), std::nullopt);
}

}  // namespace

namespace {

// Fills a template once per model. Members already in the template keep their place, with some
// values replaced, and new ones follow; comparing the compact text pins both order and values.
TEST(CodexCatalog, EntriesKeepTheTemplatesShapeWithTheModelsMembers) {
  auto templ = vurn_core::json::parse(
      R"({"slug":"gpt-x","base_instructions":"be brief","service_tiers":["fast"],"supports_search_tool":true})");
  ASSERT_TRUE(templ);
  auto local = offered("qwen", 65536);
  local.display_name = "Qwen";
  auto policy = offered("route");
  policy.route = cn::RouteKind::ByPolicy;
  policy.display_name = "Routed";
  const std::vector<const cn::OfferedModel*> both = {&local, &policy};
  const auto entries = cn::apps::codex::write_codex_model_catalog_doc(*templ, both);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(vurn_core::json::write_compact(entries[0]),
            R"({"slug":"qwen","base_instructions":"be brief","service_tiers":[],"supports_search_tool":false,)"
            R"("display_name":"Qwen via Tessaryn","description":"On this device, through Tessaryn Vurn","priority":1,)"
            R"("context_window":65536,"max_context_window":65536,"input_modalities":["text"],"supported_reasoning_levels":[]})");
  EXPECT_EQ(entries[1].find("description")->as_string(), "Routed by policy");
  EXPECT_EQ(entries[1].find("display_name")->as_string(), "Routed via Tessaryn");
  // Priority counts from 1 in the order of the list passed in, so the second model gets 2.
  EXPECT_EQ(entries[1].find("priority")->as_u64(), 2u);
  EXPECT_EQ(entries[1].find("context_window")->as_u64(), 32768u);
  EXPECT_FALSE(entries[1].contains("upgrade"));
  const std::vector<const cn::OfferedModel*> one = {&local};
  // A template that isn't an object comes back unchanged instead of causing a failure.
  EXPECT_EQ(cn::apps::codex::write_codex_model_catalog_doc(vurn_core::json::Value(3), one)[0].as_i64(), 3);
}

}  // namespace
