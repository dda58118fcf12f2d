#include "core/serve/attempts.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "core/engines/llm/backend.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/routing/describe.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/serve/classify.hpp"
#include "core/serve/context.hpp"
#include "core/serve/events.hpp"

namespace vurn_core::serve {

namespace asio = boost::asio;
using routing::PlacementTarget;

namespace {

constexpr const char* kForwardTarget = "vurn_core::serve::forward";

bool is_peer(const routing::Placement& p) { return std::holds_alternative<PlacementTarget::Peer>(p.target.value); }
bool is_cloud(const routing::Placement& p) { return std::holds_alternative<PlacementTarget::Cloud>(p.target.value); }

using SendResult = Result<http::ClientResponse, http::ClientError>;

// Helpers of attempt_destination that make or take values by copy are plain functions: clang
// keeps every temporary a coroutine makes (an argument passed by value, a returned error) in the
// coroutine's frame to its end, one slot each, and a frame of a few KiB is a trip to the heap's
// arena per request where one within Asio's recycling limit is not. They are kept out of line, since
// once inlined their temporaries are the coroutine's again.

// One attempt's request, ready to be sent: the send, not started yet (none when the request cannot
// be sent, for the reason given).
struct PreparedSend {
  std::optional<asio::awaitable<SendResult>> reply;
  std::string not_sent;
};

// What the request side decided for the request goes straight into `decision` (the outcome's).
[[gnu::noinline]] PreparedSend prepare_send(const ServeContext& ctx, const ForwardedRequest& request,
                                            const json::Value* json, const routing::Placement& placement,
                                            const asio::any_io_executor* executor, UpstreamDecision& decision) {
  UpstreamRequest up = prepare_upstream_request(ctx, request, json, placement, executor);
  PreparedSend out;
  if (up.invalid || !up.client) {
    out.not_sent = up.invalid.value_or("no client for this destination");
  } else {
    out.reply.emplace(up.client->send(std::move(up.request)));
  }
  decision = std::move(up.decision);
  return out;
}

// Why the request was not sent, as the send's error.
[[gnu::noinline]] SendResult unsent(PreparedSend& send) {
  return fail(http::ClientError{http::ErrorKind::other, std::move(send.not_sent), {}, 0});
}

// Out of line: the blank outcome assigned is a temporary, which would be the coroutine's.
[[gnu::noinline]] void start_afresh(AttemptOutcome& out) { out = AttemptOutcome{}; }

struct ProbeResult {
  bool connected = false;
  bool name_lookup_failed = false;
};

asio::awaitable<ProbeResult> connect_once(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ProbeResult{false, true};
  asio::ip::tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_return ProbeResult{!ec, false};
}

// Waits until the probe is due, then connects within its limit.
asio::awaitable<ProbeResult> reachability_probe(runtime::Clock* clock, runtime::Instant due, std::string host,
                                                std::uint16_t port) {
  co_await runtime::sleep_until(*clock, due);
  auto r = co_await runtime::timeout(*clock, kProbeConnectLimit, connect_once(std::move(host), port));
  co_return r.value_or(ProbeResult{});
}

// The error reply's content type and up to 64 KiB of its body; the bytes read before an error
// are kept.
asio::awaitable<HeldReply> read_error_reply(http::ClientResponse& response) {
  HeldReply held;
  held.status = response.status();
  if (auto ct = response.headers().get("content-type")) held.content_type = std::string(*ct);
  while (held.body.size() < kErrorBodyLimit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    held.body.append(**chunk);
  }
  if (held.body.size() > kErrorBodyLimit) held.body.resize(kErrorBodyLimit);
  response.cancel();
  co_return held;
}

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

[[gnu::noinline]] void transport_failure(AttemptOutcome& out, const routing::Placement& placement,
                                         const http::ClientError& error) {
  LOG_INFO(kRequestsTarget, "upstream not reachable", {"error", error.message},
           {"causes", upstream_error_text(error)});
  out.kind = AttemptOutcome::Kind::Failed;
  out.failure = is_peer(placement) ? FailureClass::PeerOffline : FailureClass::Outage;
  out.counts_against_destination = !(is_local(placement) && error_is_connection_refused(error));
  out.internet_unavailable = is_cloud(placement) && error_is_dns_failure(error);
  if (is_peer(placement)) out.peer_trouble = peer_connect_failure_kind(error);
}

// Sorts a reply that is not 2xx into `out`.
asio::awaitable<void> sort_error_reply(AttemptOutcome& out, const routing::Placement& placement,
                                       http::ClientResponse response) {
  const int status = response.status();
  const bool peer_gate = is_peer(placement) && status == 503 && response.headers().contains(kPeerGateHeader);
  HeldReply held = co_await read_error_reply(response);
  const bool cloud = is_cloud(placement);
  auto by_status = [&] {
    if (peer_gate) return FailureClass::PeerModelNotOffered;
    if (status == 401 || status == 403) return FailureClass::Auth;
    if (status == 404) return FailureClass::ModelNotFound;
    return FailureClass::Outage;
  };
  out.kind = AttemptOutcome::Kind::Failed;
  if ((status >= 500 && status <= 599) || (status == 402 && cloud)) {
    out.failure = by_status();
    out.counts_against_destination = true;
  } else if (status == 401 || status == 403 || status == 404 || status == 408 || status == 429) {
    out.failure = by_status();
    out.counts_against_destination = cloud;
  } else if (status == 400 && cloud) {
    if (is_api_key_error(held.body)) {
      out.failure = FailureClass::Auth;
      out.counts_against_destination = true;
    } else {
      out.failure = FailureClass::Outage;
      out.counts_against_destination = false;
    }
  } else if (status == 400 &&
             (contains(held.body, "exceed_context_size_error") || contains(held.body, "exceeds the available context size"))) {
    out.failure = FailureClass::Outage;
    out.counts_against_destination = false;
  } else {
    out.kind = AttemptOutcome::Kind::Refused;
  }
  out.reply = std::move(held);
}

// A send raced against the answer limit and the reachability probe. False when the attempt ended
// without a reply (`out` then says how); true with the send's result in `sent`.
asio::awaitable<bool> send_watched(runtime::Clock& clock, asio::awaitable<SendResult> reply,
                                   const std::optional<std::pair<std::string, std::uint16_t>>& probe,
                                   bool answer_limit, runtime::Instant send_started, SendResult& sent,
                                   AttemptOutcome& out) {
  auto ex = co_await asio::this_coro::executor;
  auto send = runtime::spawn(ex, std::move(reply));
  runtime::JoinHandle<ProbeResult> probing;
  if (probe)
    probing =
        runtime::spawn(ex, reachability_probe(&clock, send_started + kProbeDelay, probe->first, probe->second));
  runtime::SleepArm limit_arm(clock, send_started + kAnswerLimit);
  if (!answer_limit) limit_arm.disable();
  for (;;) {
    runtime::FinishedArm send_done(send);
    std::optional<runtime::FinishedArm> probe_done;
    if (probing.valid()) probe_done.emplace(probing);
    std::size_t which;
    if (probe_done) {
      which = co_await runtime::select(send_done, limit_arm, *probe_done);
    } else {
      which = co_await runtime::select(send_done, limit_arm);
    }
    if (which == 0) {
      if (probing.valid()) probing.abort();
      auto joined = co_await send.join();
      if (joined) {
        sent = std::move(*joined);
      } else {
        sent = fail(http::ClientError{http::ErrorKind::other, joined.error().message, {}, 0});
      }
      co_return true;
    }
    if (which == 1) {
      send.abort();
      if (probing.valid()) probing.abort();
      LOG_DEBUG(kForwardTarget, "upstream sent nothing in time", {"secs", 30});
      out.failure = FailureClass::Outage;
      out.counts_against_destination = true;
      co_return false;
    }
    auto result = co_await probing.join();
    ProbeResult pr = result ? *result : ProbeResult{};
    probing = {};
    if (!pr.connected) {
      send.abort();
      LOG_INFO(kRequestsTarget, "upstream slow to answer and not reachable", {"offline", pr.name_lookup_failed});
      out.failure = FailureClass::Outage;
      out.counts_against_destination = true;
      out.internet_unavailable = pr.name_lookup_failed;
      co_return false;
    }
  }
}

// A cloud model that refuses a sampling setting: true when the request goes again without it
// (then in `to_send`).
[[gnu::noinline]] bool drop_refused_setting(ServeContext& ctx, const routing::Placement& placement,
                                            const PlacementTarget::Cloud& cloud,
                                            std::optional<std::string_view> provider_id, const AttemptOutcome& out,
                                            std::optional<json::Value>& to_send, const json::Value* sent_json,
                                            runtime::Clock& clock, runtime::Instant send_started) {
  auto setting = refused_setting_in_error(out.reply->status, out.reply->body, sent_json);
  if (!setting) return false;
  if (ctx.dialects.refused.remember && provider_id)
    ctx.dialects.refused.remember(*provider_id, cloud.model, *setting);
  log_request_outcome(placement, sent_json, "sending again without a setting the model doesn't take", *setting,
                      nullptr, clock.now() - send_started);
  const std::string one[] = {*setting};
  to_send = json_without_keys(*sent_json, one);
  return true;
}

}  // namespace

bool destination_is_usable(const ServeContext& ctx, const routing::Placement& placement,
                           const ForwardedRequest& request) {
  if (!ctx.placement.breaker->allows(routing::destination_key(placement))) return false;
  if (is_local(placement)) return !ctx.engine.endpoint.borrow().note;
  if (is_peer(placement)) return request.membership_credential.has_value();
  return true;
}

std::optional<std::pair<std::string, std::uint16_t>> provider_probe_target(std::string_view base_url) {
  auto [host, port] = endpoint_host_port(base_url);
  if (host == base_url) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

asio::awaitable<void> attempt_destination(ServeContext& ctx, const ForwardedRequest& request,
                                          const routing::Placement& placement,
                                          std::span<const routing::Placement> rest,
                                          routing::RequestTracker* tracker, AttemptOutcome& outcome) {
  runtime::Clock& clock = *ctx.clock;
  const auto* cloud = std::get_if<PlacementTarget::Cloud>(&placement.target.value);
  std::optional<std::string_view> provider_id;
  if (cloud && cloud->provider) provider_id = cloud->provider->id;
  routing::note_destination_event(tracker, is_local(placement) ? "local" : is_peer(placement) ? "peer" : "cloud",
                                  provider_id, placement.position);

  const runtime::WallTime started_wall = clock.wall_now();
  const runtime::Instant started = clock.now();
  bool has_backup = false;
  for (const auto& p : rest) has_backup = has_backup || destination_is_usable(ctx, p, request);

  const json::Value* original = request.json ? &*request.json : nullptr;
  std::optional<json::Value> to_send;  // a copy without settings the destination refused
  auto json_to_send = [&]() -> const json::Value* { return to_send ? &*to_send : original; };
  if (cloud && original && ctx.dialects.refused.of && provider_id) {
    const std::vector<std::string> refused = ctx.dialects.refused.of(*provider_id, cloud->model);
    bool any = false;
    for (const auto& k : refused) any = any || (original->is_object() && original->contains(k));
    if (any) to_send = json_without_keys(*original, refused);
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    const runtime::Instant send_started = clock.now();
    // Filled in place: an outcome of its own here would be one more in this coroutine's frame.
    AttemptOutcome& out = outcome;
    start_afresh(out);
    PreparedSend send = prepare_send(ctx, request, json_to_send(), placement, &executor, out.decision);

    bool streamed = false;
    if (const json::Value* j = json_to_send()) {
      const json::Value* s = j->find("stream");
      streamed = s && s->is_bool() && s->as_bool();
    }
    const bool answer_limit = cloud && has_backup && streamed;
    std::optional<std::pair<std::string, std::uint16_t>> probe;
    if (cloud && has_backup && !https_proxy_configured() && cloud->provider) {
      probe = provider_probe_target(cloud_base_url(ctx.clients, *cloud->provider));
    }

    SendResult sent = unsent(send);
    if (!send.reply) {
      // `sent` says why it was not sent.
    } else if (!answer_limit && !probe) {
      sent = co_await std::move(*send.reply);
    } else if (!co_await send_watched(clock, std::move(*send.reply), probe, answer_limit, send_started, sent,
                                      out)) {
      out.started = started;
      out.started_wall = started_wall;
      co_return;
    }

    if (!sent) {
      transport_failure(out, placement, sent.error());
    } else if (sent->status() >= 200 && sent->status() <= 299) {
      out.kind = AttemptOutcome::Kind::Answered;
      out.response = std::move(*sent);
    } else {
      co_await sort_error_reply(out, placement, std::move(*sent));
    }
    out.started = started;
    out.started_wall = started_wall;

    if (out.kind == AttemptOutcome::Kind::Failed && out.reply && cloud &&
        drop_refused_setting(ctx, placement, *cloud, provider_id, out, to_send, json_to_send(), clock,
                             send_started)) {
      continue;
    }
    co_return;
  }
}

}  // namespace vurn_core::serve
