// The models offered to apps under each kind of routing in force, and the placement's relabelling.

#include <gtest/gtest.h>

#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/apps/opencode/entry.hpp"
#include "core/connect/routes.hpp"
#include "tests/connect/connect_test.hpp"

namespace {

namespace cn = vurn_core::connect;
namespace pol = vurn_core::policy;

// The last member says whether the model is serving. "off" has it false, so lists built from these
// three views hold at most two models.
std::vector<cn::ServedModelView> two() {
  return {{"qwen", std::string("Qwen"), 32768, true, true}, {"llama", std::nullopt, std::nullopt, std::nullopt, true},
          {"off", std::nullopt, std::nullopt, std::nullopt, false}};
}

// Builds a destination reached through a provider key; the tests vary just the model.
pol::Destination key(std::string model) { return pol::Destination{pol::Destination::Key{"k1", "openai", std::move(model)}}; }
pol::Destination peer(std::string model) {
  return pol::Destination{pol::Destination::Peer{"d2", std::move(model), std::string("http://10.0.0.2:8100")}};
}

// Walks through the routing cases from weakest to strongest. The policy document is built up step
// by step and earlier settings stay in it, so the order of the blocks matters: each later result
// shows the new setting winning over those before.
TEST(OfferedRoutes, EachRoutingCase) {
  // No policy, no fixed route: every serving model, on this device.
  auto local = cn::describe_app_route(two(), {});
  // Checked before the entries are indexed, since a shorter list would be read out of bounds.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].route, cn::RouteKind::OnDevice);
  EXPECT_EQ(local[1].name, "llama");

  // A fixed cloud route: one "route" entry under the model's name.
  cn::RoutingView fixed;
  fixed.fixed_route.value = pol::Route::Cloud{"openai", "gpt-x"};
  auto routed = cn::describe_app_route(two(), fixed);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].name, "route");
  EXPECT_TRUE(routed[0].route_entry);
  EXPECT_EQ(routed[0].route, cn::RouteKind::Label);
  EXPECT_EQ(routed[0].label, "gpt-x");
  // The route names no context, and the result is 131072 rather than the 32768 of the local
  // "qwen".
  EXPECT_EQ(routed[0].context, 131072u);

  // A policy whose default is a peer model and no rules: one entry "<model> on a peer".
  pol::RoutingPolicyDocument doc;
  doc.default_ = peer("big");
  pol::BackupDestination b;
  // The peer default states no context, so this backup's 16384 is the only one known in the plan
  // and becomes the entry's.
  b.value = pol::BackupDestination::Device{std::nullopt, "small", 16384};
  doc.default_backups.push_back(b);
  // The view holds a pointer to the document, so the document must outlive it, and a view built
  // later sees the changes made in between.
  auto on_peer = cn::describe_app_route(two(), {{}, &doc});
  ASSERT_EQ(on_peer.size(), 1u);
  EXPECT_EQ(on_peer[0].label, "big on a peer");
  EXPECT_EQ(on_peer[0].display_name, std::optional<std::string>("big on a peer"));
  EXPECT_EQ(on_peer[0].context, 16384u) << "the smallest known context of the default plan";

  // With rules, the serving models are offered, routed by policy.
  pol::Rule rule;
  rule.id = "r1";
  rule.to = key("gpt-x");
  // One rule is enough to switch from the single peer entry to the serving models, though the
  // default and its backup are still set.
  doc.rules.push_back(rule);
  auto by_policy = cn::describe_app_route(two(), {{}, &doc});
  ASSERT_EQ(by_policy.size(), 2u);
  EXPECT_EQ(by_policy[0].route, cn::RouteKind::ByPolicy);

  // An override decides for every request.
  doc.override_ = key("claude-x");
  auto overridden = cn::describe_app_route(two(), {{}, &doc});
  ASSERT_EQ(overridden.size(), 1u);
  EXPECT_EQ(overridden[0].label, "claude-x");

  // Nothing serving and no route: nothing offered.
  EXPECT_TRUE(cn::describe_app_route({}, {}).empty());
}

TEST(OfferedRoutes, ThePlacementInForceRelabels) {
  // The target is left at its default, which counts as this device: "qwen" stays on-device below.
  vurn_core::routing::Placement local;
  local.model = "qwen";
  auto list = cn::summarize_app_routes(two(), {}, local);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].route, cn::RouteKind::OnDevice);
  EXPECT_EQ(list[1].route, cn::RouteKind::Label);
  // "llama" is listed but the placement runs "qwen", so its label names the model that will
  // answer.
  EXPECT_EQ(list[1].label, "qwen");
  vurn_core::routing::Placement on_peer;
  on_peer.model = "big";
  on_peer.target.value = vurn_core::routing::PlacementTarget::Peer{"http://10.0.0.2:8100"};
  // With a peer placement even "qwen" is relabelled, since neither listed model is the one in
  // force.
  for (const auto& m : cn::summarize_app_routes(two(), {}, on_peer)) EXPECT_EQ(m.label, "big on a peer");
  // Without a placement the list is the same as the plain description of the routes.
  EXPECT_EQ(cn::summarize_app_routes(two(), {}, std::nullopt), cn::describe_app_route(two(), {}));
}

// Gives one policy to three apps, as the notes depend on both the app and the providers in the
// policy, then tries providers that call for no note in Codex.
TEST(RoutingNotes, AnthropicForClaudeOtherProvidersForCodex) {
  const pol::RoutingPolicyDocument doc = connect_test::anthropic_fallback_policy();
  const cn::RoutingView with_chain{{}, &doc};
  EXPECT_EQ(
      cn::routing_notes_for_app(cn::apps::claude_code::descriptor(), with_chain),
      std::optional<std::string>("Requests routed to Anthropic go as Claude sends them, so any Anthropic features "
                                 "it turns on are billed to your organisation's key."));
  EXPECT_EQ(
      cn::routing_notes_for_app(cn::apps::codex::descriptor(), with_chain),
      std::optional<std::string>("Requests your routing policy sends to a cloud provider other than OpenAI fail "
                                 "in Codex for now, with an error saying so."));
  EXPECT_EQ(cn::routing_notes_for_app(cn::apps::opencode::descriptor(), with_chain), std::nullopt);

  pol::RoutingPolicyDocument unknown;
  pol::BackupDestination b;
  // A provider name that isn't recognised produces no note, rather than being counted as a cloud
  // provider other than OpenAI.
  b.value = pol::BackupDestination::Key{"k", "nobody-knows", "m", std::nullopt};
  unknown.default_backups.push_back(b);
  EXPECT_EQ(cn::routing_notes_for_app(cn::apps::codex::descriptor(), {{}, &unknown}), std::nullopt);
  b.value = pol::BackupDestination::Key{"k", "openai", "gpt", std::nullopt};
  // Assigning replaces the whole list. The earlier push stored a copy, so changing b alone would
  // have left the unknown provider in the policy.
  unknown.default_backups = {b};
  EXPECT_EQ(cn::routing_notes_for_app(cn::apps::codex::descriptor(), {{}, &unknown}), std::nullopt)
      << "OpenAI itself";
}

}  // namespace
