#include "core/serve/gateway.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/log.hpp"
#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/models.hpp"
#include "core/serve/replies.hpp"

namespace vurn_core::serve::anthropic::gateway {

namespace {

constexpr const char* kTarget = "vurn_core::serve::anthropic::gateway";
constexpr std::uint32_t kDefaultContext = 32768;
constexpr std::size_t kConnectionLimit = 512;

using json::Value;

}  // namespace

json::Value gateway_model_entries(std::span<const connect::AliasedModel> pairs) {
  Value out;
  json::Writer w(out);
  w.begin_array();
  for (const connect::AliasedModel& p : pairs) {
    w.begin_object();
    write_anthropic_model_members(w, p.alias->name, connect::policy_label(*p.model),
                                  p.model->context.value_or(kDefaultContext));
    w.member("supports_1m", false).member("anthropic_family_tier", p.alias->tier);
    w.member("is_family_default", p.alias->is_default).end_object();
  }
  w.end_array();
  return out;
}

std::string list_gateway_models(std::span<const OfferedModel> entries) {
  return anthropic_model_list(gateway_model_entries(connect::pair_claude_model_slots(entries)));
}

JsonReply resolve_gateway_model(std::string_view path, std::span<const OfferedModel> entries) {
  std::string_view id = path.size() > 10 && path.starts_with("/v1/models/") ? path.substr(11) : path;
  Value list = gateway_model_entries(connect::pair_claude_model_slots(entries));
  if (const Value* entry = find_model_by_id(list, id)) return {200, json::write_compact(*entry)};
  std::string message = "Tessaryn Vurn lists no model named ";
  message += id;
  return {404, anthropic_error_body(404, message)};
}

std::optional<std::string> match_claude_model_alias(std::optional<std::string_view> requested,
                                                    std::span<const OfferedModel> entries) {
  if (requested) {
    for (const auto& e : entries) {
      if (e.name == *requested) return e.name;
    }
  }
  if (entries.empty()) return std::nullopt;
  auto pairs = connect::pair_claude_model_slots(entries);
  if (requested) {
    for (const connect::AliasedModel& p : pairs) {
      if (p.alias->name == *requested) return p.model->name;
    }
  }
  return pairs.front().model->name;
}

GatewayOptions gateway_options(const facts::Settings& settings) {
  GatewayOptions options;
  options.port = settings.claude_gateway_port;
  options.serve_port = settings.serve_port;
  options.max_request_bytes = settings.max_request_bytes;
  return options;
}

// ---- Listener -----------------------------------------------------------------------------------

struct ClaudeGateway::State {
  GatewayOptions options;
  std::unique_ptr<http::Client> client;

  std::vector<OfferedModel> served() const {
    return options.served_models ? options.served_models() : std::vector<OfferedModel>{};
  }
};

namespace {

boost::asio::awaitable<void> json_reply(http::ServerResponse& res, int status, std::string body) {
  res.set_status(status);
  res.headers().set("content-type", "application/json");
  (void)co_await res.write_all(std::move(body));
}

// A body the gateway couldn't take, or hold, refused in the Anthropic shape.
boost::asio::awaitable<void> body_refusal(http::ServerResponse& res, BodyReadError e, std::uint64_t limit) {
  const int status = body_read_error_status(e);
  co_await json_reply(res, status, anthropic_error_body(status, body_read_error_message(e, limit)));
}

boost::asio::awaitable<void> empty_reply(http::ServerResponse& res, int status) {
  res.set_status(status);
  (void)co_await res.write_all(std::string());
}

// While the gateway forwards a body it holds the share of the bytes it sends, no more and no less:
// the serving proxy counts that share as the request's own when it weighs whether the request's
// value can ever fit the budget. A chunked body reserved the whole limit to be read, and a value
// built for the rewrite is gone. Busy when the rewrite grew the body and the budget lacks the rest.
Result<void, BodyReadError> hold_share_of(RequestBody& body, runtime::Semaphore& budget) {
  body.value_permits.clear();
  const std::uint64_t share = body_share_kib(body.bytes.size());
  const std::uint64_t held = body.permit.count();
  if (held > share) {
    (void)body.permit.split(static_cast<std::size_t>(held - share));  // given back as it drops
  } else if (held < share) {
    auto rest = budget.try_acquire(static_cast<std::size_t>(share - held));
    if (!rest) return fail(BodyReadError::Busy);
    body.value_permits.push_back(std::move(*rest));
  }
  return {};
}

boost::asio::awaitable<void> forward(const ClaudeGateway::State& s, http::ServerRequest& req, http::ServerResponse& res) {
  const std::uint64_t limit = s.options.max_request_bytes;
  auto body = co_await read_request_body(req, *s.options.body_budget, limit, *s.options.clock);
  if (!body) {
    co_await body_refusal(res, body.error(), limit);
    co_return;
  }
  // Only "model" is built; the rest is checked and passed on as it came (the serving proxy reads
  // it, within the body budget).
  static constexpr std::string_view kPicked[] = {"model"};
  auto parsed = json::parse_picked(body->bytes, kPicked);
  if (!parsed || !parsed->is_object()) {
    co_await json_reply(res, 400, anthropic_error_reply(400));
    co_return;
  }
  std::optional<std::string_view> requested;
  if (const Value* m = parsed->find("model"); m != nullptr && m->is_string()) requested = m->as_string();
  std::optional<std::string> model = match_claude_model_alias(requested, s.served());
  if (!model) {
    co_await json_reply(res, 503, anthropic_error_reply(503));
    co_return;
  }
  // The model goes into the text as the client wrote it; only a body that names "model" twice or
  // writes a key with an escape is read whole for it, within the body budget.
  std::optional<std::string> rewritten = json::with_member(body->bytes, "model", Value(*model));
  if (!rewritten) {
    auto whole = parse_request_body(*body, *s.options.body_budget, limit);
    if (whole.refused) {
      co_await body_refusal(res, *whole.refused, limit);
      co_return;
    }
    Value request = json::plain(*whole.json);
    request.set("model", *model);
    rewritten = json::write_compact(request);
  }
  body->bytes = std::move(*rewritten);
  if (auto held = hold_share_of(*body, *s.options.body_budget); !held) {
    co_await body_refusal(res, held.error(), limit);
    co_return;
  }

  const std::uint16_t proxy_port = s.options.proxy_port ? s.options.proxy_port() : s.options.serve_port;
  if (proxy_port == 0) {
    LOG_WARN(kTarget, "Claude gateway: the serving proxy didn't answer",
             {"error", "the serving proxy isn't running"});
    co_await json_reply(res, 502, anthropic_error_reply(502));
    co_return;
  }
  http::ClientRequest out;
  out.method = std::string(req.method());
  out.url = "http://127.0.0.1:" + std::to_string(proxy_port) +
            (req.path().empty() ? std::string("/") : std::string(req.path()));
  out.headers.set("content-type", "application/json");
  for (std::string_view name : {"anthropic-version", "anthropic-beta", "user-agent"}) {
    if (auto v = req.headers().get(name)) out.headers.set(std::string(name), std::string(*v));
  }
  out.body = std::move(body->bytes);
  auto reply = co_await s.client->send(std::move(out));
  if (!reply) {
    LOG_WARN(kTarget, "Claude gateway: the serving proxy didn't answer", {"error", reply.error().text()});
    co_await json_reply(res, 502, anthropic_error_reply(502));
    co_return;
  }
  res.set_status(reply->status());
  if (auto type = reply->headers().get("content-type")) res.headers().set("content-type", std::string(*type));
  if (!co_await res.start_stream()) co_return;
  for (;;) {
    auto chunk = co_await reply->next_chunk();
    // A reply that breaks off upstream breaks off here too: the stream is left unfinished.
    if (!chunk) co_return;
    if (!*chunk) break;
    if (!co_await res.write_chunk(**chunk)) co_return;
  }
  (void)co_await res.finish();
}

boost::asio::awaitable<void> handle_gateway_request(const ClaudeGateway::State& s, http::ServerRequest& req,
                                                    http::ServerResponse& res) {
  if (req.headers().contains("origin")) {
    co_await empty_reply(res, 403);
    co_return;
  }
  if (has_repeated_host(req.headers())) {
    co_await empty_reply(res, 400);
    co_return;
  }
  if (!host_is_loopback(req.headers())) {
    co_await empty_reply(res, 403);
    co_return;
  }
  std::string_view method = req.method();
  std::string_view path = req.path();
  if (method == "GET" && path == "/v1/models") {
    co_await json_reply(res, 200, list_gateway_models(s.served()));
  } else if (method == "GET" && path.starts_with("/v1/models/")) {
    JsonReply r = resolve_gateway_model(path, s.served());
    co_await json_reply(res, r.status, std::move(r.body));
  } else if (method == "POST" && (path == "/v1/messages" || path == "/v1/messages/count_tokens")) {
    if (path == "/v1/messages" && s.options.note_used_app) s.options.note_used_app("claude");
    co_await forward(s, req, res);
  } else {
    co_await empty_reply(res, 404);
  }
}

}  // namespace

Result<std::unique_ptr<ClaudeGateway>, CoreError> ClaudeGateway::start(boost::asio::any_io_executor executor,
                                                                       GatewayOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  http::ClientOptions client;
  client.connect_timeout = std::chrono::seconds(10);
  client.idle_timeout = std::chrono::seconds(600);
  client.proxies_from_env = false;
  client.accept_connection = facts::far_end_of_own_account;
  state->client = std::make_unique<http::Client>(executor, *state->options.clock, client);

  http::ServerOptions server;
  server.loopback_connection_limit = kConnectionLimit;
  server.hand_over = state->options.hand_over;
  server.on_refused = [](const http::PeerAddress&) {
    LOG_DEBUG(kTarget, "Claude gateway connection refused: too many open");
  };
  server.on_connection_error = [](const std::string& error) {
    LOG_DEBUG(kTarget, "Claude gateway connection error", {"error", error});
  };
  server.on_accept_error = [](const std::string& error) {
    LOG_WARN(kTarget, "Claude gateway couldn't accept a connection", {"error", error});
  };
  // The connections keep the state: after a wind-down they answer what they began without the
  // gateway.
  auto handler = [state](http::ServerRequest& req, http::ServerResponse& res) -> boost::asio::awaitable<void> {
    co_await handle_gateway_request(*state, req, res);
  };
  std::unique_ptr<ClaudeGateway> gateway(new ClaudeGateway());
  gateway->state_ = state;
  gateway->server_ = std::make_unique<http::Server>(executor, handler, *state->options.clock, server);
  auto cannot_bind = [&](const CoreError& error) {
    return CoreError::other("cannot bind the Claude gateway port " + std::to_string(state->options.port) + ": " +
                            error.detail());
  };
  // [::1] too, where this computer has it: a client may take `localhost` there, and another
  // program holding it would answer in the gateway's stead. Held by another program, the port
  // counts as held.
  static constexpr std::string_view kBoth[] = {"127.0.0.1", "::1"};
  auto both = gateway->server_->listen_beside(kBoth, state->options.port, {.hand_over = true});
  if (!both) {
    const CoreError& error = both.error().error;
    if (both.error().index == 0 || error.io_code() == std::errc::address_in_use) return fail(cannot_bind(error));
    LOG_DEBUG(kTarget, "no IPv6 loopback on this computer; the Claude gateway holds 127.0.0.1 alone",
              {"error", error.detail()});
    auto v4 = gateway->server_->listen_beside("127.0.0.1", state->options.port, {.hand_over = true});
    if (!v4) return fail(cannot_bind(v4.error()));
  }
  const http::PeerAddress bound = gateway->server_->local_address().value_or(http::PeerAddress{});
  LOG_DEBUG(kTarget, "Claude gateway bound", {"port", bound.port});
  return gateway;
}

ClaudeGateway::~ClaudeGateway() = default;

void ClaudeGateway::wind_down() { server_->wind_down(); }

boost::asio::awaitable<void> ClaudeGateway::closed() { co_await server_->listeners_closed(); }

http::PeerAddress ClaudeGateway::local_address() const { return server_->local_address().value_or(http::PeerAddress{}); }

}  // namespace vurn_core::serve::anthropic::gateway
