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

bool is_local(const routing::Placement& p) { return std::holds_alternative<PlacementTarget::Local>(p.target.value); }
bool is_peer(const routing::Placement& p) { return std::holds_alternative<PlacementTarget::Peer>(p.target.value); }
bool is_cloud(const routing::Placement& p) { return std::holds_alternative<PlacementTarget::Cloud>(p.target.value); }

using SendResult = Result<http::ClientResponse, http::ClientError>;

asio::awaitable<SendResult> send_request(http::Client* client, http::ClientRequest request) {
  co_return co_await client->send(std::move(request));
}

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

AttemptOutcome transport_failure(const routing::Placement& placement, const http::ClientError& error) {
  LOG_INFO(kRequestsTarget, "upstream not reachable", {"error", error.message}, {"causes", upstream_error_text(error)});
  AttemptOutcome out;
  out.kind = AttemptOutcome::Kind::Failed;
  out.failure = is_peer(placement) ? FailureClass::PeerOffline : FailureClass::Outage;
  out.counts_against_destination = !(is_local(placement) && error_is_connection_refused(error));
  out.internet_unavailable = is_cloud(placement) && error_is_dns_failure(error);
  if (is_peer(placement)) out.peer_trouble = peer_connect_failure_kind(error);
  return out;
}

// Sorts a reply that is not 2xx.
asio::awaitable<AttemptOutcome> sort_error_reply(const routing::Placement& placement, http::ClientResponse response) {
  AttemptOutcome out;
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
  co_return out;
}

}  // namespace

bool destination_is_usable(const ServeContext& ctx, const routing::Placement& placement,
                           const ForwardedRequest& request) {
  if (ctx.breaker && !ctx.breaker->allows(routing::destination_key(placement))) return false;
  if (is_local(placement)) return !ctx.engine_endpoint.borrow().note;
  if (is_peer(placement)) return request.membership_credential.has_value();
  return true;
}

std::optional<std::pair<std::string, std::uint16_t>> provider_probe_target(std::string_view base_url) {
  auto [host, port] = endpoint_host_port(base_url);
  if (host == base_url) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

asio::awaitable<AttemptOutcome> attempt_destination(ServeContext& ctx, const ForwardedRequest& request,
                                                    const routing::Placement& placement,
                                                    std::span<const routing::Placement> rest,
                                                    routing::RequestTracker* tracker) {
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
  if (cloud && original && ctx.refused_settings && provider_id) {
    const std::vector<std::string> refused = ctx.refused_settings(*provider_id, cloud->model);
    bool any = false;
    for (const auto& k : refused) any = any || (original->is_object() && original->contains(k));
    if (any) to_send = json_without_keys(*original, refused);
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    const runtime::Instant send_started = clock.now();
    UpstreamRequest up = prepare_upstream_request(ctx, request, json_to_send(), placement, &executor);

    bool streamed = false;
    if (const json::Value* j = json_to_send()) {
      const json::Value* s = j->find("stream");
      streamed = s && s->is_bool() && s->as_bool();
    }
    const bool answer_limit = cloud && has_backup && streamed;
    std::optional<std::pair<std::string, std::uint16_t>> probe;
    if (cloud && has_backup && !https_proxy_configured() && cloud->provider) {
      probe = provider_probe_target(cloud_base_url(ctx, *cloud->provider));
    }

    SendResult sent = fail(http::ClientError{});
    if (up.invalid || !up.client) {
      sent = fail(http::ClientError{http::ErrorKind::other, up.invalid.value_or("no client for this destination"), {}, 0});
    } else if (!answer_limit && !probe) {
      sent = co_await up.client->send(std::move(up.request));
    } else {
      auto ex = co_await asio::this_coro::executor;
      auto send = runtime::spawn(ex, send_request(up.client, std::move(up.request)));
      runtime::JoinHandle<ProbeResult> probing;
      if (probe) probing = runtime::spawn(ex, reachability_probe(&clock, send_started + kProbeDelay, probe->first, probe->second));
      runtime::SleepArm limit_arm(clock, send_started + kAnswerLimit);
      if (!answer_limit) limit_arm.disable();
      bool decided = false;
      while (!decided) {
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
          decided = true;
        } else if (which == 1) {
          send.abort();
          if (probing.valid()) probing.abort();
          LOG_DEBUG(kForwardTarget, "upstream sent nothing in time", {"secs", 30});
          AttemptOutcome out;
          out.failure = FailureClass::Outage;
          out.counts_against_destination = true;
          out.started = started;
          out.started_wall = started_wall;
          co_return out;
        } else {
          auto result = co_await probing.join();
          ProbeResult pr = result ? *result : ProbeResult{};
          probing = {};
          if (!pr.connected) {
            send.abort();
            LOG_INFO(kRequestsTarget, "upstream slow to answer and not reachable", {"offline", pr.name_lookup_failed});
            AttemptOutcome out;
            out.failure = FailureClass::Outage;
            out.counts_against_destination = true;
            out.internet_unavailable = pr.name_lookup_failed;
            out.started = started;
            out.started_wall = started_wall;
            co_return out;
          }
        }
      }
    }

    AttemptOutcome out;
    if (!sent) {
      out = transport_failure(placement, sent.error());
    } else if (sent->status() >= 200 && sent->status() <= 299) {
      out.kind = AttemptOutcome::Kind::Answered;
      out.response = std::move(*sent);
    } else {
      out = co_await sort_error_reply(placement, std::move(*sent));
    }
    out.started = started;
    out.started_wall = started_wall;
    out.served_by = up.served_by;
    out.meter_model = up.meter_model;
    out.prompt_chars = up.prompt_chars;
    out.stream = up.stream;

    // A cloud model that refuses a sampling setting: send again without it.
    if (out.kind == AttemptOutcome::Kind::Failed && out.reply && cloud) {
      if (auto setting = refused_setting_in_error(out.reply->status, out.reply->body, json_to_send())) {
        if (ctx.remember_refused_setting && provider_id) ctx.remember_refused_setting(*provider_id, cloud->model, *setting);
        log_request_outcome(placement, json_to_send(), "sending again without a setting the model doesn't take",
                            *setting, nullptr, clock.now() - send_started);
        const std::string one[] = {*setting};
        to_send = json_without_keys(*json_to_send(), one);
        continue;
      }
    }
    co_return out;
  }
}

}  // namespace vurn_core::serve
