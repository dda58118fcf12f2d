// The cloud provider table, route keys and their publishing, destination keys, route summaries
// and descriptions.

#include <gtest/gtest.h>

#include "core/facts/settings.hpp"
#include "core/policy/keys.hpp"
#include "core/policy/providers.hpp"
#include "core/routing/describe.hpp"
#include "tests/policy/policy_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_core::routing;
using namespace routing_test;
using vurn_core::policy::Destination;
using vurn_core::policy::Route;
using vurn_core::policy::cloud_provider;
using vurn_core::policy::cloud_provider_display_name;
using vurn_core::policy::cloud_providers;
using vurn_core::policy::CloudProvider;
using vurn_core::policy::ProviderKeys;
using vurn_core::policy::RouteKeys;
using vurn_core::policy::PublishedRouteKeys;
using vurn_core::policy::RouteSettings;
using vurn_test::ScopedEnv;

// The rows repeat the provider table column by column, so a change to one provider's abilities has
// to be made here too.
TEST(CloudProviders, Table) {
  struct Row {
    const char* id;
    const char* display;
    const char* variable;
    const char* max_tokens;
    bool messages, extra_content, usage, responses, effort, header;
  };
  const Row rows[] = {
      {"gemini", "Google", "GEMINI_API_KEY", "max_tokens", false, true, true, false, true, false},
      {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "max_tokens", true, false, true, false, false, true},
      {"openai", "OpenAI", "OPENAI_API_KEY", "max_completion_tokens", false, false, true, true, false, false},
      {"kimi", "Kimi", "MOONSHOT_API_KEY", "max_tokens", false, false, true, false, false, false},
      {"qwen", "Qwen", "DASHSCOPE_API_KEY", "max_tokens", false, false, true, false, false, false},
      {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "max_tokens", false, false, true, false, false, false},
      {"mistral", "Mistral", "MISTRAL_API_KEY", "max_tokens", false, false, false, false, false, false},
  };
  // A provider added without a row fails here, before the loop compares positions.
  ASSERT_EQ(cloud_providers().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const CloudProvider* p = cloud_provider(r.id);
    ASSERT_NE(p, nullptr) << r.id;
    // Comparing addresses shows that the lookup returns the table's own entry, not a copy, and
    // that the order of the rows is the order of the table.
    EXPECT_EQ(p, &cloud_providers()[i]) << "table order";
    EXPECT_EQ(p->display_name, r.display);
    EXPECT_EQ(p->key_variable, r.variable);
    EXPECT_EQ(p->max_tokens_field, r.max_tokens);
    EXPECT_EQ(p->native_messages, r.messages) << r.id;
    EXPECT_EQ(p->tool_call_extra_content, r.extra_content) << r.id;
    EXPECT_EQ(p->stream_usage, r.usage) << r.id;
    EXPECT_EQ(p->native_responses, r.responses) << r.id;
    EXPECT_EQ(p->lowest_effort.has_value(), r.effort) << r.id;
    EXPECT_EQ(p->extra_header.has_value(), r.header) << r.id;
    EXPECT_TRUE(p->base_url.starts_with("https://")) << r.id;
    // The base has no slash at its end, so a path joined to it has to bring its own.
    EXPECT_FALSE(p->base_url.ends_with("/")) << r.id;
  }
  EXPECT_EQ(cloud_provider("gemini")->lowest_effort, std::optional<std::string_view>("low"));
  EXPECT_TRUE(cloud_provider("gemini")->base_url.ends_with("/v1beta/openai"));
  EXPECT_TRUE(cloud_provider("qwen")->base_url.ends_with("/compatible-mode/v1"));
  EXPECT_EQ(cloud_provider("anthropic")->extra_header->first, "anthropic-version");
  EXPECT_EQ(cloud_provider("anthropic")->extra_header->second, "2023-06-01");
  // The id must match exactly: another case, a trailing space, an added hyphen or an empty string
  // finds nothing.
  for (const char* other : {"OpenAI", "openai ", "open-ai", "deep-seek", ""}) {
    EXPECT_EQ(cloud_provider(other), nullptr) << other;
  }
  EXPECT_EQ(cloud_provider_display_name("gemini"), "Google");
  // An unknown id is shown as it is, so a caller has a name to display in any case.
  EXPECT_EQ(cloud_provider_display_name("acme"), "acme");
}

// The settings carry the key variable as data, so most of these tests don't touch the process
// environment. The fixture is built anew for each test, so changes to settings don't leak into the
// next one.
struct Keys : ::testing::Test {
  RouteSettings settings{std::nullopt, 8150, {{"OPENAI_API_KEY", "sk-env"}}};
  PublishedRouteKeys published;
  const ProviderKeys provider_keys{{"k", "sk-k"}};
  const Route cloud{Route::Cloud{"openai", "gpt"}};
};

TEST_F(Keys, RebuildsPublishOnlyChanges) {
  // The third argument says whether the device is registered. The result is true when a new
  // snapshot was published.
  EXPECT_TRUE(refresh_route_keys(settings, cloud, false, provider_keys, published));
  auto first = published.load();
  EXPECT_FALSE(refresh_route_keys(settings, cloud, false, provider_keys, published))
      << "equal inputs publish once";
  // The unchanged refresh must not swap in an equal snapshot; readers keep seeing the same one.
  EXPECT_EQ(published.load(), first);
  // The route names openai, whose table entry names OPENAI_API_KEY, and the settings hold sk-env
  // under that variable.
  EXPECT_EQ(first->fixed_route_key, std::optional<std::string>("sk-env"));
  EXPECT_TRUE(first->use_environment_keys);
  EXPECT_EQ(first->llm_port, 8150);
  EXPECT_EQ(first->fixed_route, cloud);
  EXPECT_EQ(first->provider_keys, provider_keys);

  // Registering alone changes the result: the route is the same, but its key came from a variable
  // and so disappears.
  EXPECT_TRUE(refresh_route_keys(settings, cloud, true, provider_keys, published));
  EXPECT_FALSE(published.load()->fixed_route_key) << "key variables are read only while unregistered";
  EXPECT_FALSE(published.load()->use_environment_keys);
  EXPECT_TRUE(first->fixed_route_key && first->use_environment_keys) << "a published snapshot never changes";

  // The id k is the same and only its secret differs, so the comparison has to include the values
  // and not just the ids.
  EXPECT_TRUE(refresh_route_keys(settings, cloud, true, {{"k", "sk-new"}}, published));
  // A change in the port alone must also be published. The other arguments repeat the call before
  // it, so nothing else can explain the result.
  settings.llm_port = 9150;
  EXPECT_TRUE(refresh_route_keys(settings, cloud, true, {{"k", "sk-new"}}, published));
  EXPECT_EQ(published.load()->llm_port, 9150);
}

TEST_F(Keys, PeerRouteOverride) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> override_;
  };
  // An empty value and bytes that aren't valid UTF-8 count as not set, so the fixed route stays in
  // use instead of the refresh failing.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfe", 2), std::nullopt},
      {"127.0.0.5:8100", "127.0.0.5:8100"},
  };
  for (const auto& c : cases) {
    // The variable has to be in place before read_settings runs, since the override reaches the
    // route keys only through the settings.
    ScopedEnv env("TESSARYN_PEER_ROUTE", c.value);
    settings.peer_override = vurn_core::facts::read_settings().peer_route;
    EXPECT_EQ(settings.peer_override, c.override_);
    PublishedRouteKeys snapshot;
    refresh_route_keys(settings, cloud, false, provider_keys, snapshot);
    // The reference outlives the temporary returned by load, and stays valid because snapshot
    // still holds that value. Another refresh on this snapshot while keys is in use would break
    // that.
    const auto& keys = *snapshot.load();
    EXPECT_EQ(keys.peer_override, c.override_);
    if (c.override_) {
      // A default Route is the local one, so the cloud route and its key are both gone although
      // OPENAI_API_KEY is still in the settings. The provider keys checked at the end are
      // unaffected by the override.
      EXPECT_EQ(keys.fixed_route, Route{}) << "the override replaces the fixed route";
      EXPECT_FALSE(keys.fixed_route_key);
    } else {
      EXPECT_EQ(keys.fixed_route, cloud);
    }
    EXPECT_EQ(keys.provider_keys, provider_keys);
  }
}

TEST(RouteKeysLookup, HasProviderKey) {
  RouteKeys keys;
  // k2 is listed with an empty secret, so finding the id isn't enough: the value has to be
  // non-empty as well. Ids are compared with their case.
  keys.provider_keys = {{"k1", "sk"}, {"k2", ""}};
  EXPECT_TRUE(has_provider_key(keys, "k1"));
  EXPECT_FALSE(has_provider_key(keys, "k2")) << "an empty key is no key";
  EXPECT_FALSE(has_provider_key(keys, "K1"));
  EXPECT_FALSE(has_provider_key(keys, "k3"));
}

// The key identifies a destination across requests, so it must not depend on things that can
// change or must stay private: the secret appears in none of the expected texts.
TEST(DestinationKeys, EachForm) {
  // The quote inside the key id checks that the JSON is escaped and not pasted together.
  const Destination key_dest{Destination::Key{"k\"1", "openai", "m"}};
  const Destination peer_dest{Destination::Peer{"d1", "pm", "10.0.0.2:8100"}};
  const Destination device{};
  struct Case {
    const char* name;
    Placement placement;
    const char* key;
  };
  // A placement with a destination comes from a policy and gets the JSON form with its rule, or
  // null for the default plan. One without gets the short form of the fixed route. A policy peer
  // is known by device id and model, so a new address keeps its key, while a fixed peer has only
  // its address. Anything local is plainly local, whichever rule chose it.
  const Case cases[] = {
      {"key from a rule", {key_dest, "r1", std::nullopt, {PlacementTarget::Cloud{"m", "secret", cloud_provider("openai")}}, 0},
       R"({"rule":"r1","dest":{"kind":"key","key_id":"k\"1","provider":"openai","model":"m"}})"},
      {"key from the default plan", {key_dest, std::nullopt, std::nullopt, {PlacementTarget::Cloud{"m", "secret", cloud_provider("openai")}}, 0},
       R"({"rule":null,"dest":{"kind":"key","key_id":"k\"1","provider":"openai","model":"m"}})"},
      {"peer of a policy", {peer_dest, std::nullopt, "pm", {PlacementTarget::Peer{"10.0.0.2:8100"}}, 1},
       R"({"rule":null,"dest":{"kind":"peer","device_id":"d1","model":"pm"}})"},
      {"device of a rule", {device, "r1", std::nullopt, {PlacementTarget::Local{8150}}, 0}, "local"},
      {"fixed local", {std::nullopt, std::nullopt, std::nullopt, {PlacementTarget::Local{8150}}, std::nullopt}, "local"},
      {"fixed peer", {std::nullopt, std::nullopt, std::nullopt, {PlacementTarget::Peer{"host.lan:8100"}}, std::nullopt},
       "peer:host.lan:8100"},
      {"fixed cloud", {std::nullopt, std::nullopt, std::nullopt, {PlacementTarget::Cloud{"m", "secret", cloud_provider("openai")}}, std::nullopt},
       "cloud:openai:m"},
  };
  for (const auto& c : cases) EXPECT_EQ(destination_key(c.placement), c.key) << c.name;
  // The device has no JSON form, in line with its key being the plain word local.
  EXPECT_FALSE(destination_json(device));
}

TEST(RouteDescriptions, SummariesAndTexts) {
  const std::string peer = R"({"kind":"peer","device_id":"d","model":"pm","endpoint":"h:1"})";
  const std::string peer_no_endpoint = R"({"kind":"peer","device_id":"d","model":"pm"})";
  // One rule is enough to add the words routed by policy to a text, as its presence means requests
  // may go elsewhere.
  const std::string a_rule = R"("rules":[)" + rule("r", cond("x", "<", "1"), 0, "leaves") + "]";
  struct Case {
    const char* name;
    std::optional<std::string> members;  // none: no policy
    Route fixed;
    std::optional<std::string> summary;  // describe_route of route_summary
    std::optional<std::string> primary;  // describe_route of primary_destination
  };
  // The summary takes the override first, then the policy's default; the fixed route counts only
  // without a policy. A local route, a cloud route without a model or a peer without an endpoint
  // gives none. The primary is looked for only when the default is the device and there is no
  // override. It is the first usable backup: in the mixed list the device, the peer without
  // endpoint and the key without model are passed over, leaving pm. The backup named late is
  // sixth, beyond the five considered.
  const Case cases[] = {
      {"no policy, cloud route", std::nullopt, Route{Route::Cloud{"openai", "gpt"}}, "gpt", std::nullopt},
      {"no policy, cloud route without model", std::nullopt, Route{Route::Cloud{"openai", ""}}, std::nullopt, std::nullopt},
      {"no policy, local", std::nullopt, Route{}, std::nullopt, std::nullopt},
      {"no policy, peer", std::nullopt, Route{Route::Peer{"h:1"}}, std::nullopt, std::nullopt},
      {"key default with rules", R"("default":)" + key("k", "openai", "gpt") + "," + a_rule, Route{},
       "gpt (routed by policy)", std::nullopt},
      {"peer default", R"("default":)" + peer, Route{Route::Cloud{"openai", "gpt"}}, "pm on a peer", std::nullopt},
      {"peer default with rules", R"("default":)" + peer + "," + a_rule, Route{}, "pm on a peer (routed by policy)",
       std::nullopt},
      {"peer default without endpoint", R"("default":)" + peer_no_endpoint, Route{}, std::nullopt, std::nullopt},
      {"override beats rules", R"("default":{"kind":"device"},"override":)" + key("k", "openai", "o") + "," + a_rule,
       Route{}, "o", std::nullopt},
      {"device default: none; primary from the backups",
       R"("default":{"kind":"device"},"default_backups":[{"kind":"device","model":"m"},)" + peer_no_endpoint + "," +
           key("k", "openai", "") + "," + peer + "]," + a_rule,
       Route{Route::Cloud{"openai", "gpt"}}, std::nullopt, "pm on a peer (routed by policy)"},
      {"primary only among the first five",
       R"("default":{"kind":"device"},"default_backups":[{"kind":"device","model":"a"},{"kind":"device","model":"b"},{"kind":"device","model":"c"},{"kind":"device","model":"d"},{"kind":"device","model":"e"},)" +
           key("k", "openai", "late") + "]",
       Route{}, std::nullopt, std::nullopt},
      {"key default: no primary", R"("default":)" + key("k", "openai", "gpt") + R"(,"default_backups":[)" + peer + "]",
       Route{}, "gpt", std::nullopt},
      {"override: no primary", R"("default":{"kind":"device"},"override":{"kind":"device"},"default_backups":[)" + peer + "]",
       Route{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared outside the if because p points into it and is used until the end of the pass. A
    // null p is how both functions are told that there is no policy.
    std::optional<vurn_core::policy::RoutingPolicyDocument> doc;
    if (c.members) doc = read_policy(document(*c.members));
    const auto* p = doc ? &*doc : nullptr;
    auto s = route_summary(c.fixed, p);
    EXPECT_EQ(s ? std::optional(describe_route(*s)) : std::nullopt, c.summary) << c.name;
    auto primary = primary_destination(p);
    EXPECT_EQ(primary ? std::optional(describe_route(*primary)) : std::nullopt, c.primary) << c.name;
  }
}

}  // namespace
