#include "core/serve/forward.hpp"

#include <variant>

#include "core/engines/llm/backend.hpp"
#include "core/foundation/log.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/routing/describe.hpp"
#include "core/runtime/time.hpp"
#include "core/serve/bodies.hpp"
#include "core/serve/breaker.hpp"
#include "core/serve/classify.hpp"
#include "core/serve/events.hpp"
#include "core/serve/relay.hpp"
#include "core/serve/route_headers.hpp"
#include "core/translate/openai_chat/lines.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;
using routing::PlacementTarget;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

HeldReply json_held(int status, const json::Value& body) {
  return HeldReply{std::string("application/json"), status, json::write_compact(body)};
}

// White space runs (in the Unicode sense) as one space, trimmed, at most 200 characters.
std::string reduce_message(std::string_view text) {
  std::string out;
  bool space = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < 200;) {
    if (const std::size_t w = translate::openai_chat::unicode_space_at(text.substr(i)); w != 0) {
      space = !out.empty();
      i += w;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n = std::min(n, text.size() - i);
    if (space) {
      out += ' ';
      ++chars;
      space = false;
      if (chars >= 200) break;
    }
    out.append(text.substr(i, n));
    ++chars;
    i += n;
  }
  return out;
}

std::optional<std::string> model_asked(const routing::Placement& p, const json::Value* body) {
  return placement_model(p, body);
}

}  // namespace

std::string_view failure_reason(const AttemptOutcome& o) {
  const std::optional<int> status = o.reply ? std::optional<int>(o.reply->status) : std::nullopt;
  if (status == 400 && (o.failure == FailureClass::Outage || o.failure == FailureClass::PeerOffline)) {
    return reason::kRequestInvalid;
  }
  if (o.internet_unavailable) return reason::kInternetUnavailable;
  if (o.failure == FailureClass::PeerOffline) return reason::kPeerOffline;
  if (!status) return reason::kConnectivityFailure;
  if (o.failure == FailureClass::Auth) return reason::kCredentialsRejected;
  if (o.failure == FailureClass::ModelNotFound || o.failure == FailureClass::PeerModelNotOffered) {
    return reason::kModelUnavailable;
  }
  if (status == 429) return reason::kRateLimited;
  return reason::kDestinationUnavailable;
}

namespace {

// {"error":{"message":…,"type":…}}, with "code" first when given.
json::Value error_object(std::optional<int> code, std::string_view message, std::string_view type) {
  json::Value out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().optional_member("code", code).member("message", message);
  w.member("type", type).end_object().end_object();
  return out;
}

}  // namespace

HeldReply stored_response_refusal_reply() {
  return json_held(400, error_object(std::nullopt,
                                     "this request continues a stored response (previous_response_id), which "
                                     "only OpenAI keeps: send the whole conversation, or route it to OpenAI",
                                     "invalid_request_error"));
}

HeldReply context_overflow_reply(std::string_view body, std::uint32_t context) {
  const std::string message = "request (about " + std::to_string(non_blank_bytes(body) / 4) +
                              " tokens) exceeds the available context size (" + std::to_string(context) +
                              " tokens) of the model on this computer";
  return json_held(400, error_object(400, message, "exceed_context_size_error"));
}

HeldReply engine_unavailable_reply(std::string_view problem) {
  return json_held(503, error_object(std::nullopt, "Vurn's model engine can't run: " + std::string(problem),
                                     "engine_unavailable"));
}

std::uint64_t non_blank_bytes(std::string_view body) {
  std::uint64_t n = 0;
  for (char c : body) n += is_blank(c) ? 0 : 1;
  return n;
}

bool body_carries_media(std::string_view body) {
  std::string packed;
  packed.reserve(body.size());
  for (char c : body) {
    if (!is_blank(c)) packed += c;
  }
  return packed.find(";base64,") != std::string::npos || packed.find("\"input_audio\"") != std::string::npos ||
         packed.find("\"type\":\"image\"") != std::string::npos;
}

bool continues_stored_response(std::string_view path, const json::Value* body, const routing::Placement& placement) {
  if (!body || path != "/v1/responses") return false;
  const auto* cloud = std::get_if<PlacementTarget::Cloud>(&placement.target.value);
  if (!cloud || (cloud->provider && cloud->provider->native_responses)) return false;
  const json::Value* prev = body->find("previous_response_id");
  return prev && prev->is_string() && !prev->as_string().empty();
}

Reply unservable_request_reply(const HeldReply& held, const CorsContext& cors, bool anthropic) {
  Reply r;
  r.status = held.status;
  auto parsed = json::parse(held.body);
  if (anthropic) {
    r.body = held.body;
    if (parsed) {
      if (auto a = classify_upstream_error(held.status, *parsed)) r.body = json::write_compact(*a);
    }
    if (held.content_type) r.headers.set("Content-Type", *held.content_type);
  } else {
    auto has_message = [](const json::Value& v) {
      const json::Value* e = v.find("error");
      const json::Value* m = e ? e->find("message") : nullptr;
      return m && m->is_string();
    };
    if (parsed && parsed->is_object() && has_message(*parsed)) {
      r.body = held.body;
    } else if (parsed && parsed->is_array() && !parsed->empty() && has_message(parsed->elements()[0])) {
      r.body = json::write_compact(parsed->elements()[0]);
    } else {
      std::optional<std::string> text;
      if (parsed) {
        const json::Value* root = parsed->is_array() ? (parsed->empty() ? nullptr : &parsed->elements()[0]) : &*parsed;
        const json::Value* err = root ? root->find("error") : nullptr;
        if (err) {
          if (const json::Value* m = err->find("message"); m && m->is_string()) {
            text = reduce_message(m->as_string());
          } else if (err->is_string()) {
            text = reduce_message(err->as_string());
          }
        }
      }
      const std::string message = text ? *text : "the destination answered " + std::to_string(held.status);
      r.body = json::write_compact(openai_error_value(held.status, message));
    }
    r.headers.set("Content-Type", "application/json");
  }
  add_cors_headers(cors, r.headers);
  return r;
}

namespace {

// The steps of forward_request that make or copy values are plain functions kept out of line:
// clang keeps every temporary a coroutine makes (an argument passed by value, a field list) in the
// coroutine's frame to its end, one slot each, and a frame of a few KiB is a trip to the heap's
// arena per request where one within Asio's recycling limit is not.

using PeerNote = std::optional<std::pair<std::string, PeerTrouble>>;

// What the placements tried so far leave for the reply when none answers.
struct Unanswered {
  std::optional<HeldReply> held;
  std::optional<std::string_view> last_reason;
  PeerNote peer_note;
};

[[gnu::noinline]] void log_received(const ForwardedRequest& fwd, const json::Value* body) {
  const json::Value* s = body ? body->find("stream") : nullptr;
  LOG_INFO(kRequestsTarget, "received", {"path", fwd.path}, {"streamed", s && s->is_bool() && s->as_bool()},
           {"bytes", fwd.body->size()});
}

// Whether the placement is skipped (the first skip that applies), which is then noted and logged.
[[gnu::noinline]] bool skip_placement(ServeContext& ctx, const ForwardedRequest& fwd, const json::Value* body,
                                      const routing::Placement& p, const std::string& key, bool size_checked,
                                      routing::RequestTracker* tracker, Unanswered& left) {
  const auto* peer = std::get_if<PlacementTarget::Peer>(&p.target.value);
  std::optional<std::string_view> skip;
  if (!ctx.placement.breaker->try_probe(key)) {
    skip = "skipped: failing repeatedly, held off for now";
    if (peer) {
      if (auto t = peer_failure_kind(ctx.placement.peer_troubles, peer->endpoint))
        left.peer_note = std::pair{peer->endpoint, *t};
    }
  } else if (peer && !fwd.membership_credential) {
    skip = "skipped: no credential for peers yet";
  } else if (is_local(p)) {
    // The model is read from the body once, for both of the engine's looks that want it.
    const bool context_checked = size_checked && ctx.engine.served_model_context;
    std::optional<std::string> model;
    if (ctx.engine.foreign_model_port || context_checked) model = model_asked(p, body);
    std::optional<std::string> held =
        model && ctx.engine.foreign_model_port ? ctx.engine.foreign_model_port(*model) : std::nullopt;
    if (auto note = ctx.engine.endpoint.borrow().note) {
      skip = "skipped: this computer's model engine can't run";
      left.last_reason = reason::kVurnUnavailable;
      left.held = engine_unavailable_reply(*note);
    } else if (held) {
      skip = "skipped: another account listens on this model's port";
      left.last_reason = reason::kVurnUnavailable;
      left.held = engine_unavailable_reply(*held);
    } else if (context_checked && model) {
      if (auto context = ctx.engine.served_model_context(*model)) {
        if (non_blank_bytes(*fwd.body) > 5ull * *context && !body_carries_media(*fwd.body)) {
          skip = "skipped: the request is longer than this model's context";
          left.last_reason = reason::kRequestInvalid;
          left.held = context_overflow_reply(*fwd.body, *context);
        }
      }
    }
  }
  if (!skip && continues_stored_response(fwd.path, body, p)) {
    skip = "skipped: it continues a stored response, which only OpenAI keeps";
    left.last_reason = reason::kRequestInvalid;
    left.held = stored_response_refusal_reply();
  }
  if (!skip) return false;
  routing::note_destination_skipped(tracker);
  log_request_outcome(p, body, *skip, std::nullopt, nullptr, std::nullopt);
  return true;
}

// The dialect a stalled stream's error event is written in (only event streams are watched, and
// the token-counting routes never stream).
ReplyDialect stall_dialect(Dialect client) {
  if (client == Dialect::Messages) return ReplyDialect::AnthropicMessages;
  if (client == Dialect::Responses) return ReplyDialect::Responses;
  return ReplyDialect::ChatCompletions;
}

// What the reply goes through: as the request side decided it, the translation back into the
// client's dialect, the chat stream's re-cut, the meter and the stall watch (an event stream only);
// as the attempt and the request give it, the times, the tracker and the outcome's label; and whether
// the reply is an event stream, as its head says (`streaming`), which the relay reads.
ReplyParts reply_parts_of(ServeContext& ctx, AttemptOutcome& out, const routing::Placement& p,
                          const ForwardInputs& in, const json::Value* body, bool streaming) {
  UpstreamDecision& decision = out.decision;
  ReplyParts parts;
  parts.start = out.started;
  parts.anthropic = decision.route.anthropic();
  parts.streaming = streaming;
  parts.chat_stream = decision.chat_reply;
  parts.translation =
      ctx.dialects.translators.of(decision.translation).reply(std::move(decision.reply_model), body, streaming);
  parts.tool_call_extras = &ctx.dialects.tool_call_extras;
  parts.tracker = in.tracker;
  if (in.stats) parts.outcome_label = std::string(destination_label(p));
  if (decision.stall_watch && streaming) {
    parts.stall = StallContext{std::move(decision.stall_watch->model), decision.stall_watch->engine_port,
                               stall_dialect(decision.route.dialect()), ctx.clients.loopback, ctx.engine.key};
    parts.stalls = &ctx.placement.stalls;
  }
  if (decision.meter_model) {
    parts.meter = RequestMeter{std::move(*decision.meter_model), &ctx.metering.finished_requests,
                               decision.prompt_chars, decision.stream};
    parts.served_by = std::move(decision.served_by);
  }
  parts.started_wall = out.started_wall;
  parts.agent_stopping = &ctx.listener.stopping;
  return parts;
}

// The client's reply from the destination that answered.
asio::awaitable<void> relay_answer(http::ServerRequest& request, http::ServerResponse& response, ServeContext& ctx,
                                   const ForwardedRequest& fwd, const routing::Placement& p,
                                   const std::string& key, AttemptOutcome& out, const ForwardInputs& in,
                                   runtime::Duration elapsed) {
  const json::Value* body = fwd.json ? &*fwd.json : nullptr;
  const auto* peer = std::get_if<PlacementTarget::Peer>(&p.target.value);
  ctx.placement.breaker->forget(key);
  if (peer) remember_peer_failure_kind(ctx.placement.peer_troubles, peer->endpoint, std::nullopt);
  log_request_outcome(p, body, "answered", std::nullopt, nullptr, elapsed);

  const std::optional<std::string_view> content_type = out.response.headers().get("content-type");
  ReplyParts parts = reply_parts_of(ctx, out, p, in, body, is_streaming_content_type(content_type));

  // The head's fields go straight into the connection's own reply fields, whose storage is kept
  // from one request to the next.
  http::Headers& headers = response.headers();
  if (content_type) headers.set("Content-Type", std::string(*content_type));
  add_cors_headers(in.cors, headers);
  static const ModelNames kNoNames;
  put_route_headers(headers, p, in.state ? in.state->model_names : kNoNames, body);
  return stream_client_reply(request, response, std::move(out.response), std::move(parts), *ctx.clock);
}

// The client's reply when the destination found the request itself at fault.
asio::awaitable<void> relay_refusal(http::ServerResponse& response, ServeContext& ctx, const json::Value* body,
                                    const routing::Placement& p, const std::string& key, const AttemptOutcome& out,
                                    const ForwardInputs& in, runtime::Duration elapsed) {
  routing::RequestTracker* tracker = in.tracker.get();
  if (const auto* peer = std::get_if<PlacementTarget::Peer>(&p.target.value)) {
    remember_peer_failure_kind(ctx.placement.peer_troubles, peer->endpoint, std::nullopt);
  }
  ctx.placement.breaker->forget(key);
  log_request_outcome(p, body, "refused", reason::kRequestInvalid, &*out.reply, elapsed);
  routing::note_destination_failure(tracker, reason::kRequestInvalid);
  routing::finish_tracked_request(
      tracker, routing::RequestOutcome{routing::RequestOutcome::Kind::Failed, reason::kRequestInvalid});
  return write_reply(response, unservable_request_reply(*out.reply, in.cors, out.decision.route.anthropic()));
}

// The client's reply from an attempt that did not fail: the answer, or the refusal. One call for both
// keeps forward_request's frame within Asio's recycling limit.
[[gnu::noinline]] asio::awaitable<void> relay_outcome(http::ServerRequest& request, http::ServerResponse& response,
                                                      ServeContext& ctx, const ForwardedRequest& fwd,
                                                      const routing::Placement& p, const std::string& key,
                                                      AttemptOutcome& out, const ForwardInputs& in,
                                                      runtime::Duration elapsed) {
  if (out.kind == AttemptOutcome::Kind::Answered)
    return relay_answer(request, response, ctx, fwd, p, key, out, in, elapsed);
  return relay_refusal(response, ctx, fwd.json ? &*fwd.json : nullptr, p, key, out, in, elapsed);
}

// A failed attempt: the breaker, the peer's trouble, the tracker and the log are told.
[[gnu::noinline]] void note_failed_attempt(ServeContext& ctx, const json::Value* body, const routing::Placement& p,
                                           const std::string& key, AttemptOutcome& out,
                                           routing::RequestTracker* tracker, runtime::Duration elapsed,
                                           Unanswered& left) {
  if (const auto* peer = std::get_if<PlacementTarget::Peer>(&p.target.value)) {
    remember_peer_failure_kind(ctx.placement.peer_troubles, peer->endpoint, out.peer_trouble);
    if (out.peer_trouble) left.peer_note = std::pair{peer->endpoint, *out.peer_trouble};
  }
  const std::string_view why = failure_reason(out);
  routing::note_destination_failure(tracker, why);
  left.last_reason = why;
  if (out.counts_against_destination) {
    std::optional<BreakerStep> step;
    if (p.destination) step = BreakerStep{*p.destination, p.rule_id};
    ctx.placement.breaker->record_failure(key, step, out.internet_unavailable ? FailureClass::Outage : out.failure,
                                          out.internet_unavailable, out.started);
  } else {
    ctx.placement.breaker->record_success(key, out.reply.has_value());
  }
  log_request_outcome(p, body, "failed", why, out.reply ? &*out.reply : nullptr, elapsed);
  if (out.reply) left.held = std::move(out.reply);
}

// The model a local placement asks for, when its server is to be started before the request
// goes: no look has found the model's own server on its port yet.
[[gnu::noinline]] std::optional<std::string> model_to_start(ServeContext& ctx, const routing::Placement& p,
                                                            const json::Value* body) {
  if (!is_local(p) || !ctx.engine.start_model || !ctx.engine.model_start_needed) return std::nullopt;
  auto model = model_asked(p, body);
  if (!model || !ctx.engine.model_start_needed(*model)) return std::nullopt;
  return model;
}

// A local placement whose model's server isn't seen on its port after its start is skipped as one
// the engine can't serve now: its request never goes where no server of the agent's listens.
[[gnu::noinline]] void skip_unstarted(const json::Value* body, const routing::Placement& p, std::string refusal,
                                      routing::RequestTracker* tracker, Unanswered& left) {
  left.last_reason = reason::kVurnUnavailable;
  left.held = engine_unavailable_reply(refusal);
  routing::note_destination_skipped(tracker);
  log_request_outcome(p, body, "skipped: the model's own server isn't on its port", std::nullopt, nullptr,
                      std::nullopt);
}

// Starts the model's server when the placement needs it: true when the request may go on.
asio::awaitable<bool> started_for(ServeContext& ctx, const ForwardedRequest& fwd, const routing::Placement& p,
                                  routing::RequestTracker* tracker, Unanswered& left) {
  const json::Value* body = fwd.json ? &*fwd.json : nullptr;
  auto model = model_to_start(ctx, p, body);
  if (!model) co_return true;
  const auto ex = co_await asio::this_coro::executor;
  const ForwardingClients::Worker* clients = ctx.clients.for_executor(ex);
  http::Client& client = clients ? *clients->loopback : *ctx.clients.loopback;
  auto refusal = co_await ctx.engine.start_model(std::move(*model), client);
  if (!refusal) co_return true;
  skip_unstarted(body, p, std::move(*refusal), tracker, left);
  co_return false;
}

// One placement tried: the client's reply (the answer or the refusal), not yet started, or none
// when the attempt failed (noted in `left`). The attempt's outcome lives in this frame rather than
// forward_request's, which keeps both within Asio's recycling limit, and the reply starts once
// both have ended.
asio::awaitable<asio::awaitable<void>> try_placement(http::ServerRequest& request, http::ServerResponse& response,
                                                     ServeContext& ctx, const ForwardedRequest& fwd,
                                                     std::span<const routing::Placement> placements, std::size_t i,
                                                     const std::string& key, const ForwardInputs& in,
                                                     Unanswered& left) {
  const routing::Placement& p = placements[i];
  AttemptOutcome out;
  co_await attempt_destination(ctx, fwd, p, placements.subspan(i + 1), in.tracker.get(), out);
  const runtime::Duration elapsed = ctx.clock->now() - out.started;
  if (out.kind != AttemptOutcome::Kind::Failed) {
    co_return relay_outcome(request, response, ctx, fwd, p, key, out, in, elapsed);
  }
  note_failed_attempt(ctx, fwd.json ? &*fwd.json : nullptr, p, key, out, in.tracker.get(), elapsed, left);
  co_return asio::awaitable<void>();
}

// The client's reply when no destination answered.
[[gnu::noinline]] asio::awaitable<void> reply_unanswered(http::ServerResponse& response, const ApiRoute& route,
                                                         const ForwardInputs& in, const Unanswered& left) {
  routing::RequestTracker* tracker = in.tracker.get();
  const std::string_view final_reason = left.last_reason.value_or(reason::kNoEligibleDestination);
  if (in.stats) {
    if (left.held) {
      LOG_INFO(kRequestsTarget, "no destination answered", {"reason", final_reason},
               {"status", left.held->status});
    } else {
      LOG_INFO(kRequestsTarget, "no destination answered", {"reason", final_reason});
    }
  }
  routing::finish_tracked_request(tracker, routing::RequestOutcome{routing::RequestOutcome::Kind::Failed, final_reason});
  if (left.held) return write_reply(response, unservable_request_reply(*left.held, in.cors, route.anthropic()));
  if (left.peer_note) {
    return write_reply(response,
                       error_body(route.anthropic(), 502,
                                  "none of the destinations in this computer's route answered; " +
                                      peer_unreachable_message(left.peer_note->first, left.peer_note->second),
                                  in.cors));
  }
  return write_reply(response, error_reply(route.anthropic(), 502,
                                           "none of the destinations in this computer's route answered", in.cors));
}

}  // namespace

asio::awaitable<asio::awaitable<void>> forward_request(http::ServerRequest& request,
                                                       http::ServerResponse& response, ServeContext& ctx,
                                                       ForwardedRequest fwd,
                                                       std::vector<routing::Placement> placements,
                                                       ForwardInputs in) {
  runtime::Clock& clock = *ctx.clock;
  routing::RequestTracker* tracker = in.tracker.get();
  const json::Value* body = fwd.json ? &*fwd.json : nullptr;
  if (in.stats) log_received(fwd, body);

  Unanswered left;
  const bool size_checked = !fwd.route.counts_tokens();

  for (int round = 0; round <= in.retry_allowance; ++round) {
    if (round > 0) co_await runtime::sleep_for(clock, std::chrono::milliseconds(200) * round);
    for (std::size_t i = 0; i < placements.size(); ++i) {
      const routing::Placement& p = placements[i];
      const std::string key = routing::destination_key(p);
      if (skip_placement(ctx, fwd, body, p, key, size_checked, tracker, left)) continue;
      if (model_to_start(ctx, p, body) && !co_await started_for(ctx, fwd, p, tracker, left)) continue;

      asio::awaitable<void> reply =
          co_await try_placement(request, response, ctx, fwd, placements, i, key, in, left);
      if (reply.valid()) co_return reply;
    }
  }
  co_return reply_unanswered(response, fwd.route, in, left);
}

}  // namespace vurn_core::serve
