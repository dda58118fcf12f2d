// The request side's decision for one attempt, for each kind of destination and route: where the
// request goes, in which dialect, and what the reply side is told to do with the reply. A
// translated request and an untranslated reply (or the other way round) would reach the client
// in the wrong dialect.

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "core/policy/providers.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/context.hpp"
#include "core/serve/upstream.hpp"

namespace {

namespace serve = vurn_core::serve;
namespace json = vurn_core::json;
namespace routing = vurn_core::routing;
using routing::PlacementTarget;
using serve::Dialect;
using serve::Translation;
using Destination = serve::UpstreamDecision::Destination;

// The port comes back in the expected URLs and as the engine port of the stall watch, so a change
// here must be made in those checks too.
routing::Placement local() {
  return routing::Placement{std::nullopt, std::nullopt, std::nullopt, {PlacementTarget::Local{8150}}, 0};
}
// The target is a base URL without a path: the expected URL is this address followed by the
// client's own path, here "/v1/responses".
routing::Placement peer() {
  return routing::Placement{
      std::nullopt, std::nullopt, std::nullopt, {PlacementTarget::Peer{"http://10.0.0.9:8100"}}, 0};
}
// The cloud model name differs from the "m1" in the request bodies, so the checks can tell which
// of the two names ends up in the decision.
routing::Placement cloud(const char* provider) {
  return routing::Placement{
      std::nullopt,
      std::nullopt,
      std::nullopt,
      {PlacementTarget::Cloud{"their-model", "sk-1", vurn_core::policy::cloud_provider(provider)}},
      0};
}

TEST(UpstreamDecision, EachDestinationAndRouteIsDecidedOnceForBothSides) {
  vurn_core::runtime::ManualClock clock;
  serve::ServeContext ctx(clock, serve::ServeSettings{});
  // The flag and the callback below are set so that metering and the stall watch are expected; the
  // next test sets neither and expects both to be absent. The callback can do nothing, because no
  // check here looks at finished requests.
  ctx.metering.stats = true;
  ctx.metering.finished_requests = [](serve::FinishedRequest) {};

  // The three bodies differ in the fields that tell the dialects apart: only the messages body has
  // "max_tokens" and only the responses body has "input". The check on what was sent relies on
  // this.
  const std::string chat = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string messages = R"({"model":"m1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
  const std::string responses = R"({"model":"m1","input":"hi"})";
  struct Case {
    const char* name;
    routing::Placement placement;
    const char* path;
    // A reference to one of the three strings above, which therefore have to outlive the table.
    const std::string& body;
    Destination destination;
    const char* served_by;
    Translation translation;
    Dialect upstream;
    // Follows the dialect spoken upstream, not the client's: it is true for a messages request
    // that goes to OpenAI as chat completions, and false for one that goes to Anthropic.
    bool chat_reply;
    const char* url;
    // The name the request is metered under: the client's "m1" for this computer and for a peer,
    // the provider's own model name for a cloud.
    const char* meter_model;
  } cases[] = {
      {"chat to this computer", local(), "/v1/chat/completions", chat, Destination::Local, "local",
       Translation::None, Dialect::ChatCompletions, true, "http://127.0.0.1:8150/v1/chat/completions", "m1"},
      {"messages to this computer", local(), "/v1/messages", messages, Destination::Local, "local",
       Translation::None, Dialect::Messages, false, "http://127.0.0.1:8150/v1/messages", "m1"},
      {"responses to a peer", peer(), "/v1/responses", responses, Destination::Peer, "peer", Translation::None,
       Dialect::Responses, false, "http://10.0.0.9:8100/v1/responses", "m1"},
      {"messages to Anthropic", cloud("anthropic"), "/v1/messages", messages, Destination::Cloud, "anthropic",
       Translation::None, Dialect::Messages, false, "https://api.anthropic.com/v1/messages", "their-model"},
      {"messages to OpenAI", cloud("openai"), "/v1/messages", messages, Destination::Cloud, "openai",
       Translation::MessagesOverChat, Dialect::ChatCompletions, true, "https://api.openai.com/v1/chat/completions",
       "their-model"},
      {"responses to OpenAI", cloud("openai"), "/v1/responses", responses, Destination::Cloud, "openai",
       Translation::None, Dialect::Responses, false, "https://api.openai.com/v1/responses", "their-model"},
      {"responses to Kimi", cloud("kimi"), "/v1/responses", responses, Destination::Cloud, "kimi",
       Translation::ResponsesOverChat, Dialect::ChatCompletions, true,
       "https://api.moonshot.ai/v1/chat/completions", "their-model"},
      {"chat to Mistral", cloud("mistral"), "/v1/chat/completions", chat, Destination::Cloud, "mistral",
       Translation::None, Dialect::ChatCompletions, true, "https://api.mistral.ai/v1/chat/completions",
       "their-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve::ForwardedRequest req;
    req.path = c.path;
    req.route = serve::api_route(c.path);
    req.content_type = "application/json";
    req.body = std::make_shared<const std::string>(c.body);
    const auto parsed = json::parse(c.body);
    ASSERT_TRUE(parsed);
    const serve::UpstreamRequest up = serve::prepare_upstream_request(ctx, req, &*parsed, c.placement);
    const serve::UpstreamDecision& d = up.decision;
    EXPECT_EQ(d.destination, c.destination);
    EXPECT_EQ(d.served_by, c.served_by);
    // The route stays the client's even when the request is translated: messages to OpenAI keep
    // the "/v1/messages" route while the URL ends in "/v1/chat/completions".
    EXPECT_EQ(d.route, serve::api_route(c.path));
    EXPECT_EQ(d.upstream_dialect, c.upstream);
    EXPECT_EQ(d.translation, c.translation);
    EXPECT_EQ(d.chat_reply, c.chat_reply);
    EXPECT_EQ(up.request.url, c.url);
    EXPECT_EQ(d.meter_model, std::optional<std::string>(c.meter_model));
    // Only this computer's streams are watched for stalls, on the engine's port.
    if (c.destination == Destination::Local) {
      // Has to be an ASSERT, since the next two lines dereference the watch.
      ASSERT_TRUE(d.stall_watch);
      EXPECT_EQ(d.stall_watch->model, "m1");
      EXPECT_EQ(d.stall_watch->engine_port, 8150);
    } else {
      EXPECT_FALSE(d.stall_watch);
    }

    // What is sent is in the destination's dialect, and the reply comes back through a filter
    // exactly when the request went out translated.
    const std::string sent = up.request.body          ? *up.request.body
                             : up.request.shared_body ? *up.request.shared_body
                                                      : "";
    const auto doc = json::parse(sent);
    ASSERT_TRUE(doc) << sent;
    // A translated messages body must have lost its "max_tokens":16 as a field of that name, and a
    // translated responses body must have turned "input" into "messages". This fits the providers
    // in the table; a row for one that is sent "max_tokens" in chat completions would fail here
    // although it is translated.
    const bool sent_as_chat =
        doc->find("messages") != nullptr && doc->find("max_tokens") == nullptr && doc->find("input") == nullptr;
    if (c.translation != Translation::None) EXPECT_TRUE(sent_as_chat) << sent;
    // The filter is built from the decision's own translation and reply model, as the two sides
    // must agree. A null filter means that the reply passes through as it came.
    const auto filter = ctx.dialects.translators.of(d.translation).reply(d.reply_model, &*parsed, false);
    EXPECT_EQ(filter != nullptr, c.translation != Translation::None);
    // Translated messages replies name the model the client asked for, not "their-model".
    if (c.translation == Translation::MessagesOverChat) EXPECT_EQ(d.reply_model, "m1");
  }
}

// Without the statistics channel nothing is metered or watched: the reply side is told so.
TEST(UpstreamDecision, NothingIsMeteredOrWatchedWithoutTheStatisticsChannel) {
  vurn_core::runtime::ManualClock clock;
  serve::ServeContext ctx(clock, serve::ServeSettings{});
  serve::ForwardedRequest req;
  req.path = "/v1/chat/completions";
  const std::string body = R"({"model":"m1","messages":[]})";
  req.body = std::make_shared<const std::string>(body);
  const auto parsed = json::parse(body);
  // The local placement is the one that matters for both checks, since with statistics on it would
  // be metered and watched; a cloud one is never watched, so it tells only about metering.
  for (const auto& placement : {local(), cloud("openai")}) {
    const auto up = serve::prepare_upstream_request(ctx, req, &*parsed, placement);
    EXPECT_FALSE(up.decision.meter_model);
    EXPECT_FALSE(up.decision.stall_watch);
  }
}

// The engine's requests carry its key from the first request that finds one; once known the key
// is not asked for again (it stays the same for the agent's run).
TEST(UpstreamDecision, TheEnginesRequestsCarryItsKeyOnceItIsKnown) {
  vurn_core::runtime::ManualClock clock;
  serve::ServeContext ctx(clock, serve::ServeSettings{});
  // Counts calls of the key source over the whole test, so the expected values in the steps are
  // running totals.
  int asked = 0;
  std::optional<std::string> key;
  ctx.engine.key = [&] {
    ++asked;
    return key;
  };
  serve::ForwardedRequest req;
  req.path = "/v1/chat/completions";
  const std::string body = R"({"model":"m1","messages":[]})";
  req.body = std::make_shared<const std::string>(body);
  const auto parsed = json::parse(body);
  // Prepares a new request on the same context each time, so a key can be kept only in the
  // context. "none" stands for a request without the header.
  auto sent_authorization = [&] {
    const auto up = serve::prepare_upstream_request(ctx, req, &*parsed, local());
    return std::string(up.request.headers.get("authorization").value_or("none"));
  };
  struct Step {
    std::optional<std::string> key;
    std::string sent;
    int asked;
  } steps[] = {
      {std::nullopt, "none", 1},
      {"k1", "Bearer k1", 2},
      {"k1", "Bearer k1", 2},
      {"k2", "Bearer k1", 2},
  };
  // The steps share one context and depend on their order. With no key the source is asked (1) and
  // nothing is kept, so the second step asks again (2) and gets "k1". From then on the count stays
  // at 2, and even when the source would give "k2" the header still says "Bearer k1".
  for (const Step& s : steps) {
    key = s.key;
    // Has to come before the count is checked, because this call is what may ask for the key.
    EXPECT_EQ(sent_authorization(), s.sent);
    EXPECT_EQ(asked, s.asked);
  }
}

}  // namespace
