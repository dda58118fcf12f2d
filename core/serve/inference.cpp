#include "core/serve/inference.hpp"

#include <algorithm>
#include <variant>

#include "core/json/parse.hpp"
#include "core/foundation/log.hpp"
#include "core/routing/placement.hpp"
#include "core/serve/compact.hpp"
#include "core/serve/forward.hpp"
#include "core/serve/peers.hpp"

namespace vurn_core::serve {

namespace {
constexpr const char* kTarget = "vurn_core::serve";
using routing::PlacementTarget;

const PlacementTarget::Cloud* cloud_of(const routing::Placement& p) {
  return std::get_if<PlacementTarget::Cloud>(&p.target.value);
}

void finish_failed(routing::RequestTracker* tracker, std::string_view why) {
  routing::finish_tracked_request(tracker, routing::RequestOutcome{routing::RequestOutcome::Kind::Failed, why});
}

// The steps of handle_inference_request other than the body's read are plain functions kept out of
// line: clang keeps every temporary a coroutine makes (each refusal's reply, the forwarded request
// passed on) in the coroutine's frame to its end, one slot each, and a frame of a few KiB is a trip
// to the heap's arena per request where one within Asio's recycling limit is not.

// What a name a deploy took off serving waits for: "\"chat\" is being replaced and …".
std::string replaced_text(const ReplacedModel& r) {
  return "\"" + r.alias +
         (r.download_failed ? "\" isn't served: its new model file didn't download; deploy it again from "
                              "Brennix's Dashboard to retry the download"
                            : "\" is being replaced and isn't served until its new model file is in");
}

// Why no model serves on this computer, with each name a deploy took off serving to replace its
// model and what brings it back.
std::string no_model_serves_text(const ServingState* state) {
  std::string out = "no model serves on this device, and the routing policy sent this request here";
  if (state == nullptr) return out;
  for (std::size_t i = 0; i < state->replacing.size(); ++i) {
    out += i == 0 ? ": " : "; ";
    out += replaced_text(state->replacing[i]);
  }
  return out;
}

// A request for a name a deploy took off serving isn't this computer's to answer until the new
// file is in (its engine may still hold the old one, beside the models that serve): only the other
// destinations may take it, and with none the refusal says what the name waits for.
[[gnu::noinline]] std::optional<boost::asio::awaitable<void>> refuse_replaced_model(
    http::ServerResponse& response, const InferenceRequest& in, const json::Value& body,
    std::vector<routing::Placement>& placements) {
  const json::Value* model = body.find("model");
  const auto name = model ? model->get_string() : std::nullopt;
  if (!name || !in.state) return std::nullopt;
  const auto& replacing = in.state->replacing;
  const auto r =
      std::find_if(replacing.begin(), replacing.end(), [&](const ReplacedModel& m) { return m.alias == *name; });
  if (r == replacing.end()) return std::nullopt;
  std::erase_if(placements, routing::is_local);
  if (!placements.empty()) return std::nullopt;
  finish_failed(in.tracker.get(), reason::kModelUnavailable);
  return write_reply(response, error_body(in.route.anthropic(), 503, replaced_text(*r), in.cors));
}

// Steps 1 to 5: the placements, or the refusal's reply.
[[gnu::noinline]] std::optional<boost::asio::awaitable<void>> route_inference(
    http::ServerResponse& response, ServeContext& ctx, InferenceRequest& in,
    std::vector<routing::Placement>& placements) {
  routing::RequestTracker* tracker = in.tracker.get();

  // 1. Routing.
  const auto keys = ctx.placement.route_keys->load();
  const auto signals = ctx.placement.signals->load();
  auto routed = routing::route_request(*keys, *ctx.placement.routing, *signals, ctx.clock->now());
  if (!routed) {
    finish_failed(tracker, reason::kNoEligibleDestination);
    if (routed.error().unavailable) {
      return write_reply(response, error_body(in.route.anthropic(), 503, routed.error().reason, in.cors));
    } else {
      LOG_WARN(kTarget, "no allowed placement; refusing request", {"reason", routed.error().reason});
      return write_reply(response,
                         error_reply(in.route.anthropic(), 403,
                                     "this computer's routing allows no destination for this request", in.cors));
    }
  }
  placements = std::move(*routed);

  // 2. Another device's request is served here or not at all.
  if (in.from_other_host) std::erase_if(placements, [](const auto& p) { return !is_local(p); });
  if (placements.empty()) {
    return write_reply(response,
                       error_reply(in.route.anthropic(), 503,
                                   "this computer has no model to serve another device's request with", in.cors));
  }

  // 3. No model serves here.
  const bool serving = ctx.admission.serving.load();
  const bool skipped_local_first = is_local(placements.front()) && !serving;
  if (!serving) std::erase_if(placements, routing::is_local);
  if (placements.empty()) {
    finish_failed(tracker, reason::kModelUnavailable);
    return write_reply(response,
                       error_body(in.route.anthropic(), 503, no_model_serves_text(in.state.get()), in.cors));
  }
  if (skipped_local_first) routing::note_destination_skipped(tracker);

  // 4 and 5. Token counting.
  if (in.route.kind == ApiRoute::Kind::MessagesTokenCount) {
    std::erase_if(placements, [](const auto& p) { return cloud_of(p) != nullptr; });
    if (placements.empty()) {
      return write_reply(response,
                         error_body(in.route.anthropic(), 503,
                                    "counting tokens needs a model on this computer or another device", in.cors));
    }
  } else if (in.route.kind == ApiRoute::Kind::ResponsesTokenCount) {
    std::erase_if(placements, [](const auto& p) {
      const auto* c = cloud_of(p);
      return c && !(c->provider && c->provider->native_responses);
    });
    if (placements.empty()) {
      return write_reply(response,
                         error_body(in.route.anthropic(), 503,
                                    "counting a Responses request's tokens needs OpenAI, a model on this computer "
                                    "or another device, and the routing policy sends it to none of them",
                                    in.cors));
    }
  }

  return std::nullopt;
}

// 6. The request as forwarding sees it, but for its body. The fields it takes (the first of each
// name, as a lookup finds it) are picked in one pass over the head: this runs for every request.
ForwardedRequest forwarded_request(const http::ServerRequest& request, InferenceRequest& in) {
  ForwardedRequest fwd;
  fwd.method = request.method();
  fwd.path = in.path;
  fwd.route = in.route;
  std::optional<std::string_view> authorization, user_agent, version, beta;
  for (const http::HeaderRef& h : request.headers()) {
    std::optional<std::string_view>* slot = nullptr;
    switch (h.name.size()) {
      case 10: slot = http::iequals(h.name, "user-agent") ? &user_agent : nullptr; break;
      case 12: slot = http::iequals(h.name, "content-type") ? &fwd.content_type : nullptr; break;
      case 13: slot = http::iequals(h.name, "authorization") ? &authorization : nullptr; break;
      case 14: slot = http::iequals(h.name, "anthropic-beta") ? &beta : nullptr; break;
      case 17: slot = http::iequals(h.name, "anthropic-version") ? &version : nullptr; break;
      default: break;
    }
    if (slot && !*slot) *slot = h.value;
  }
  if (authorization) fwd.authorization = std::string(*authorization);
  if (user_agent) fwd.user_agent = std::string(*user_agent);
  if (version) fwd.anthropic_headers.add("anthropic-version", std::string(*version));
  if (beta) fwd.anthropic_headers.add("anthropic-beta", std::string(*beta));
  fwd.membership_credential = std::move(in.membership_credential);
  return fwd;
}

// A reply given as forwarding gives it.
boost::asio::awaitable<boost::asio::awaitable<void>> reply_now(boost::asio::awaitable<void> reply) {
  co_return reply;
}

// Steps 6 and 8 to 12, once the body is read: the reply forwarding chose, or the refusal's.
[[gnu::noinline]] boost::asio::awaitable<boost::asio::awaitable<void>> forward_inference(
    http::ServerRequest& request, http::ServerResponse& response, ServeContext& ctx, InferenceRequest& in,
    std::vector<routing::Placement>& placements, Result<RequestBody, BodyReadError>& read,
    const ServeSettings& settings) {
  routing::RequestTracker* tracker = in.tracker.get();
  const std::uint64_t limit = settings.max_request_bytes;
  ForwardedRequest fwd = forwarded_request(request, in);

  if (!read) {
    finish_failed(tracker, reason::kRequestInvalid);
    return reply_now(write_reply(response, error_body(in.route.anthropic(), body_read_error_status(read.error()),
                                                      body_read_error_message(read.error(), limit), in.cors)));
  }
  // The body's share of the budget stays in `read`, which the request's coroutine holds until
  // forwarding has returned: the bytes move on, the reservation does not.
  RequestBody& body = *read;

  // 8. JSON, when it is, with what its value takes counted in the body budget. A request that came
  // in on the listener of the Claude gateway has the gateway's copy of this body beside it, with
  // that copy's share of the same budget held until this reply is done: a value that could only
  // fit without that share never fits (too large, not busy).
  if (!body.bytes.empty()) {
    const std::uint16_t gateway_way = ctx.listener.own_port.load();
    const std::uint64_t forwarder_holds =
        gateway_way != 0 && request.local_port() == gateway_way ? body_share_kib(body.bytes.size()) * 1024 : 0;
    auto parsed = parse_request_body(body, *ctx.admission.request_body_budget, limit, forwarder_holds);
    if (parsed.refused) {
      finish_failed(tracker, reason::kRequestInvalid);
      return reply_now(
          write_reply(response, error_body(in.route.anthropic(), body_read_error_status(*parsed.refused),
                                           body_read_error_message(*parsed.refused, limit), in.cors)));
    }
    fwd.json = std::move(parsed.json);
  }
  // Compaction measures its gain against the body as the client sent it.
  const std::size_t received_bytes = body.bytes.size();

  // 9 and 10. Another device asks for a model this computer offers.
  if (in.from_other_host) {
    auto name = requested_model_name(fwd.json ? &*fwd.json : nullptr, in.state->offered, in.state->model_names);
    if (!name) {
      return reply_now(write_reply(response, model_not_offered_reply(in.cors)));
    }
    if (fwd.json) {
      if (auto rewritten = rewrite_request_model(*fwd.json, *name)) body.bytes = std::move(*rewritten);
    }
  }
  if (fwd.json && fwd.json->is_object()) {
    if (auto refused = refuse_replaced_model(response, in, *fwd.json, placements)) {
      return reply_now(std::move(*refused));
    }
  }
  // Every one of these routes takes a JSON object. Anything else would only make the engine or a
  // provider fail, and a failure there counts against the destination: a few malformed requests
  // would hold the local model off for every other client. So it never leaves this computer.
  if (!fwd.json || !fwd.json->is_object()) {
    finish_failed(tracker, reason::kRequestInvalid);
    return reply_now(write_reply(
        response, error_body(in.route.anthropic(), 400, "the request body is not a JSON object", in.cors)));
  }
  // 11. Long tool outputs shortened, when that is switched on.
  if (settings.compact_tool_output) {
    if (auto compacted = compact_request_tool_outputs(*fwd.json, received_bytes)) {
      body.bytes = std::move(compacted->first);
      fwd.json = std::move(compacted->second);
    }
  }
  fwd.body = std::make_shared<const std::string>(std::move(body.bytes));

  // 12. Forwarding.
  ForwardInputs inputs;
  inputs.cors = std::move(in.cors);
  inputs.stats = in.stats;
  inputs.tracker = std::move(in.tracker);
  inputs.state = std::move(in.state);
  return forward_request(request, response, ctx, std::move(fwd), std::move(placements), std::move(inputs));
}

}  // namespace

namespace {

// What handling a request leaves for its reply: the reply chosen, and the body's read, whose share
// of the budget is held until the reply is done.
struct ChosenReply {
  boost::asio::awaitable<void> reply;
  std::optional<Result<RequestBody, BodyReadError>> read;
};

// Steps 1 to 12: the request routed, its body read and forwarding's reply chosen, or the refusal.
boost::asio::awaitable<ChosenReply> choose_reply(http::ServerRequest& request, http::ServerResponse& response,
                                                 ServeContext& ctx, InferenceRequest in) {
  ChosenReply chosen;
  std::vector<routing::Placement> placements;
  if (auto refused = route_inference(response, ctx, in, placements)) {
    chosen.reply = std::move(*refused);
    co_return chosen;
  }
  // 7. The body, within the limit and the budget; its share is held until the reply is done.
  auto read = co_await read_request_body(request, *ctx.admission.request_body_budget,
                                         ctx.settings.max_request_bytes, *ctx.clock);
  chosen.read.emplace(std::move(read));
  chosen.reply = co_await forward_inference(request, response, ctx, in, placements, *chosen.read, ctx.settings);
  co_return chosen;
}

// The reply starts once the frames that chose it have ended, the request and its value with them:
// a reply held open for long holds this frame and its own state only, and a large value's memory
// is given back before it.
boost::asio::awaitable<void> send_chosen_reply(boost::asio::awaitable<ChosenReply> choose) {
  ChosenReply chosen = co_await std::move(choose);
  if (chosen.read && *chosen.read) give_back_value_memory(**chosen.read);
  co_await std::move(chosen.reply);
}

}  // namespace

boost::asio::awaitable<void> handle_inference_request(http::ServerRequest& request, http::ServerResponse& response,
                                                      ServeContext& ctx, InferenceRequest in) {
  return send_chosen_reply(choose_reply(request, response, ctx, std::move(in)));
}

}  // namespace vurn_core::serve
