#include "vurn_core/serve/anthropic/gateway.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "vurn_core/facts.hpp"
#include "vurn_core/http/client.hpp"
#include "vurn_core/json/parse.hpp"
#include "vurn_core/json/write.hpp"
#include "vurn_core/log.hpp"

namespace vurn_core::serve::anthropic::gateway {

namespace {

constexpr const char* kTarget = "vurn_core::serve::anthropic::gateway";
// Reported for a model whose context size is unknown, so that gateway entries carry token limits
// in every case.
constexpr std::uint32_t kDefaultContext = 32768;
constexpr std::size_t kConnectionLimit = 512;
constexpr auto kBodyTimeLimit = std::chrono::seconds(120);

using json::Value;

// The order matters: the name at index i goes to the model ranked i, so reordering this table
// changes which model answers to a name. The second sonnet entry isn't the family default, which
// leaves one default per family.
constexpr std::array<ClaudeModelName, 5> kNames = {{
    {"claude-sonnet-5", "sonnet", true},
    {"claude-opus-5", "opus", true},
    {"claude-haiku-4-5-20251001", "haiku", true},
    {"claude-fable-5", "fable", true},
    {"claude-sonnet-4-6", "sonnet", false},
}};

// The Anthropic-style entry of the model lists.
Value anthropic_model_entry(std::string_view id, std::string_view display_name, std::optional<std::uint32_t> context) {
  Value entry = json::object(
      {{"type", "model"}, {"id", id}, {"display_name", display_name}, {"created_at", "2026-01-01T00:00:00Z"}});
  if (context) {
    entry.push_member("max_tokens", *context);
    entry.push_member("max_input_tokens", *context);
  }
  return entry;
}

std::string anthropic_model_list(Value data) {
  // Gives null when the element isn't an object or has no string id. The ids are copied out before
  // data is moved into the reply.
  auto id_of = [&](std::size_t i) -> Value {
    const Value* id = data[i].is_object() ? data[i].find("id") : nullptr;
    return id != nullptr && id->is_string() ? *id : Value();
  };
  Value first = data.empty() ? Value() : id_of(0);
  Value last = data.empty() ? Value() : id_of(data.size() - 1);
  return json::write_compact(
      json::object({{"first_id", std::move(first)}, {"last_id", std::move(last)}, {"data", std::move(data)}, {"has_more", false}}));
}

// Statuses without a case fall to api_error, among them the 408 of a slow body and the 502 of a
// silent proxy.
std::string_view error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503:
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

std::string anthropic_error_body(int status, std::string_view message) {
  return json::write_compact(json::object(
      {{"type", "error"}, {"error", json::object({{"type", error_type(status)}, {"message", message}})}}));
}

// The status texts of the gateway's own refusals.
std::string anthropic_error_reply(int status) {
  switch (status) {
    case 400: return anthropic_error_body(status, "Bad Request");
    case 502: return anthropic_error_body(status, "the model did not answer");
    case 503: return anthropic_error_body(status, "no model on this device can serve this request");
    default: return anthropic_error_body(status, "error");
  }
}

// Accepts tab and 0x20 to 0x7E. The cast makes the range test independent of whether char is
// signed.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A Host value that names this computer: localhost, 127.x.y.z or ::1, with or without a port.
bool host_is_loopback(std::string_view host) {
  if (!visible_ascii(host)) return false;
  // An IPv6 address in brackets: "[::1]:8080" leaves ":8080" as rest and "::1" as host. Anything
  // after the bracket that isn't a port separator is refused.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  // Names other than localhost fail to parse and are refused without any name lookup.
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string body_error_message(http::BodyError e) {
  switch (e) {
    case http::BodyError::too_large:
      // Shifting by 20 turns bytes into whole MiB, rounding down: 33554432 would give 32.
      return "the request is larger than Tessaryn Vurn takes (" + std::to_string(facts::max_request_bytes() >> 20) +
             " MiB)";
    case http::BodyError::timed_out: return "the request didn't arrive in time";
    case http::BodyError::unreadable: break;
  }
  return "the request couldn't be read";
}

// The HTTP status that goes with the text from body_error_message; the two switches have to cover
// the same errors.
int body_error_status(http::BodyError e) {
  switch (e) {
    case http::BodyError::too_large: return 413;
    case http::BodyError::timed_out: return 408;
    case http::BodyError::unreadable: break;
  }
  return 400;
}

}  // namespace

std::span<const ClaudeModelName> claude_model_names() noexcept { return kNames; }

std::string served_model_label(const CodingAppModelEntry& entry) {
  // A Label entry shows its label; the other kinds show the display name, or the plain name when
  // there is none.
  if (entry.serving == Serving::Label) return entry.label + " via Tessaryn";
  std::string text = entry.display_name.value_or(entry.name);
  text += entry.serving == Serving::Peer ? " on a peer via Tessaryn" : " via Tessaryn";
  return text;
}

// The result points into entries, so the caller's storage has to outlive it, and also the pairs
// built from it.
std::vector<const CodingAppModelEntry*> sort_model_entries(std::span<const CodingAppModelEntry> entries) {
  std::vector<const CodingAppModelEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const CodingAppModelEntry* a, const CodingAppModelEntry* b) {
    // Ranks models that can use tools first, and an entry that doesn't say counts as able to.
    bool ta = a->tools.value_or(true), tb = b->tools.value_or(true);
    if (ta != tb) return ta;
    // The larger context comes first and an unknown one last: 200000, then 32768, then none. Equal
    // contexts fall through to the name.
    if (a->context != b->context) return a->context.has_value() && (!b->context || *a->context > *b->context);
    return a->name < b->name;
  });
  return sorted;
}

std::vector<NamedModel> pair_claude_names(std::span<const CodingAppModelEntry> entries) {
  auto sorted = sort_model_entries(entries);
  std::vector<NamedModel> pairs;
  // Stops at the shorter list. Three models take the first three names; with seven, the last two
  // get no Claude name but can still be requested by their own.
  for (std::size_t i = 0; i < kNames.size() && i < sorted.size(); ++i) pairs.push_back({&kNames[i], sorted[i]});
  return pairs;
}

json::Value gateway_model_entries(std::span<const NamedModel> pairs) {
  Value out = Value::array();
  for (const NamedModel& p : pairs) {
    std::string label = served_model_label(*p.served);
    if (p.served->serving == Serving::Policy) label += " (routed by policy)";
    Value entry = anthropic_model_entry(p.claude->name, label, p.served->context.value_or(kDefaultContext));
    entry.push_member("supports_1m", false);
    entry.push_member("anthropic_family_tier", p.claude->family_tier);
    entry.push_member("is_family_default", p.claude->family_default);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string list_gateway_models(std::span<const CodingAppModelEntry> entries) {
  return anthropic_model_list(gateway_model_entries(pair_claude_names(entries)));
}

JsonReply resolve_gateway_model(std::string_view path, std::span<const CodingAppModelEntry> entries) {
  // The prefix is 11 characters long, so "/v1/models/claude-opus-5" gives "claude-opus-5". A path
  // without the prefix is taken as the id itself.
  std::string_view id = path.size() > 10 && path.starts_with("/v1/models/") ? path.substr(11) : path;
  // Searching the same entries the list is made of keeps a single lookup identical to its list
  // element.
  Value list = gateway_model_entries(pair_claude_names(entries));
  for (const Value& entry : list.elements()) {
    const Value* entry_id = entry.is_object() ? entry.find("id") : nullptr;
    if (entry_id != nullptr && entry_id->is_string() && entry_id->as_string() == id) {
      return {200, json::write_compact(entry)};
    }
  }
  std::string message = "Tessaryn Vurn lists no model named ";
  message += id;
  return {404, anthropic_error_body(404, message)};
}

std::optional<std::string> match_claude_model_alias(std::optional<std::string_view> requested,
                                                    std::span<const CodingAppModelEntry> entries) {
  // A served model's own name wins over the pairing, even if it equals a Claude name paired with
  // another model.
  if (requested) {
    for (const auto& e : entries) {
      if (e.name == *requested) return e.name;
    }
  }
  // The only case without a result; the forwarder turns it into a 503.
  if (entries.empty()) return std::nullopt;
  auto pairs = pair_claude_names(entries);
  if (requested) {
    for (const NamedModel& p : pairs) {
      if (p.claude->name == *requested) return p.served->name;
    }
  }
  // A missing or unknown name falls back to the best ranked model. There is at least one pair
  // here, because entries isn't empty and neither is the name table.
  return pairs.front().served->name;
}

// Sets only the two ports. The callbacks for the served models and for noting use are left for the
// caller to fill in.
GatewayOptions gateway_options_from_env() {
  GatewayOptions options;
  options.port = facts::env_port(facts::kClaudeGatewayPortVar, facts::kDefaultClaudeGatewayPort);
  options.serve_port = facts::env_port(facts::kServePortVar, facts::kDefaultServePort);
  return options;
}

// ---- Listener -----------------------------------------------------------------------------------

struct ClaudeGateway::State {
  GatewayOptions options;
  std::string serve_base;
  std::unique_ptr<http::Client> client;

  // Without a callback the list is empty, so the model list comes out empty and message requests
  // get a 503.
  std::vector<CodingAppModelEntry> served() const {
    return options.served_models ? options.served_models() : std::vector<CodingAppModelEntry>{};
  }
};

namespace {

boost::asio::awaitable<void> json_reply(http::ServerResponse& res, int status, std::string body) {
  // Status and headers have to be set before the body is written. The write result is dropped,
  // since there is nothing more to send if the client has gone.
  res.set_status(status);
  res.headers().set("content-type", "application/json");
  (void)co_await res.write_all(std::move(body));
}

boost::asio::awaitable<void> empty_reply(http::ServerResponse& res, int status) {
  res.set_status(status);
  (void)co_await res.write_all(std::string());
}

boost::asio::awaitable<void> forward(const ClaudeGateway::State& s, http::ServerRequest& req, http::ServerResponse& res) {
  // Both size and time are bounded, so a large or slow upload ends in an error reply instead of
  // holding the connection open.
  auto body = co_await req.read_all(facts::max_request_bytes(), kBodyTimeLimit);
  if (!body) {
    co_await json_reply(res, body_error_status(body.error()), anthropic_error_body(body_error_status(body.error()),
                                                                                   body_error_message(body.error())));
    co_return;
  }
  auto parsed = json::parse(*body);
  // The model name has to be replaced in an object, so any other JSON value is refused like
  // malformed text.
  if (!parsed || !parsed->is_object()) {
    co_await json_reply(res, 400, anthropic_error_reply(400));
    co_return;
  }
  Value request = json::plain(*parsed);
  std::optional<std::string_view> requested;
  if (const Value* m = request.find("model"); m != nullptr && m->is_string()) requested = m->as_string();
  std::optional<std::string> model = match_claude_model_alias(requested, s.served());
  if (!model) {
    co_await json_reply(res, 503, anthropic_error_reply(503));
    co_return;
  }
  // The model is an owned copy, so overwriting the member it may have been matched against is
  // fine; requested isn't read after this.
  request.set("model", *model);

  http::ClientRequest out;
  out.method = std::string(req.method());
  out.url = s.serve_base + (req.path().empty() ? std::string("/") : std::string(req.path()));
  out.headers.set("content-type", "application/json");
  // Only these headers are copied from the client. Others, such as authorization, are not copied
  // to the outgoing request.
  for (std::string_view name : {"anthropic-version", "anthropic-beta", "user-agent"}) {
    if (auto v = req.headers().get(name)) out.headers.set(std::string(name), std::string(*v));
  }
  out.body = json::write_compact(request);
  auto reply = co_await s.client->send(std::move(out));
  // No reply at all becomes a 502. An error status from the proxy counts as a reply and is passed
  // through below with its body.
  if (!reply) {
    LOG_WARN(kTarget, "Claude gateway: the serving proxy didn't answer", {"error", reply.error().text()});
    co_await json_reply(res, 502, anthropic_error_reply(502));
    co_return;
  }
  res.set_status(reply->status());
  if (auto type = reply->headers().get("content-type")) res.headers().set("content-type", std::string(*type));
  // Status and content type have to be in place by now, because starting the stream sends them
  // ahead of the chunks.
  if (!co_await res.start_stream()) co_return;
  for (;;) {
    auto chunk = co_await reply->next_chunk();
    // A reply that breaks off upstream breaks off here too: the stream is left unfinished.
    if (!chunk) co_return;
    // Two levels are told apart: a failed chunk means the reply broke off, while an empty optional
    // means it ended normally and the stream may be finished.
    if (!*chunk) break;
    if (!co_await res.write_chunk(**chunk)) co_return;
  }
  (void)co_await res.finish();
}

boost::asio::awaitable<void> handle_gateway_request(const ClaudeGateway::State& s, http::ServerRequest& req,
                                                    http::ServerResponse& res) {
  // Browsers add Origin to cross-site requests, so a request that has the header is refused
  // whatever its value; this keeps web pages out.
  if (req.headers().contains("origin")) {
    co_await empty_reply(res, 403);
    co_return;
  }
  if (auto host = req.headers().get("host"); host && !host_is_loopback(*host)) {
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
    // Counting tokens doesn't count as use of the app. The note is made before forwarding, so it
    // is made even if the request then fails.
    if (path == "/v1/messages" && s.options.note_used_app) s.options.note_used_app("claude");
    co_await forward(s, req, res);
  } else {
    co_await empty_reply(res, 404);
  }
}

}  // namespace

Result<std::unique_ptr<ClaudeGateway>, std::string> ClaudeGateway::start(boost::asio::any_io_executor executor,
                                                                         GatewayOptions options) {
  auto state = std::make_shared<State>();
  // The port is read before options is moved into the state on the next line.
  state->serve_base = "http://127.0.0.1:" + std::to_string(options.serve_port);
  state->options = std::move(options);
  http::ClientOptions client;
  client.connect_timeout = std::chrono::seconds(10);
  client.idle_timeout = std::chrono::seconds(600);
  // Keeps a proxy set in the environment from catching traffic meant for this machine.
  client.proxies_from_env = false;
  state->client = std::make_unique<http::Client>(executor, client);

  http::ServerOptions server;
  server.loopback_connection_limit = kConnectionLimit;
  server.on_refused = [](const http::PeerAddress&) {
    LOG_DEBUG(kTarget, "Claude gateway connection refused: too many open");
  };
  server.on_connection_error = [](const std::string& error) {
    LOG_DEBUG(kTarget, "Claude gateway connection error", {"error", error});
  };
  server.on_accept_error = [](const std::string& error) {
    LOG_WARN(kTarget, "Claude gateway couldn't accept a connection", {"error", error});
  };
  // The handler doesn't keep the state alive between requests. Once the gateway has dropped it,
  // new requests return without an answer, while a running one holds its own reference until it
  // ends.
  std::weak_ptr<State> weak = state;
  auto handler = [weak](http::ServerRequest& req, http::ServerResponse& res) -> boost::asio::awaitable<void> {
    std::shared_ptr<State> s = weak.lock();
    if (!s) co_return;
    co_await handle_gateway_request(*s, req, res);
  };
  std::unique_ptr<ClaudeGateway> gateway(new ClaudeGateway());
  gateway->state_ = state;
  gateway->server_ = std::make_unique<http::Server>(executor, handler, server);
  // Binds to the IPv4 loopback address only. The port comes from the state because options has
  // been moved from.
  auto bound = gateway->server_->listen("127.0.0.1", state->options.port);
  if (!bound) {
    // Returning here also destroys the gateway and its server, so a failed start leaves nothing
    // running.
    return fail(std::string("cannot bind the Claude gateway port " + std::to_string(state->options.port) + ": " +
               bound.error().message()));
  }
  LOG_DEBUG(kTarget, "Claude gateway bound", {"port", bound->port});
  return gateway;
}

ClaudeGateway::~ClaudeGateway() = default;

// Gives a default address when the server has none to report.
http::PeerAddress ClaudeGateway::local_address() const { return server_->local_address().value_or(http::PeerAddress{}); }

}  // namespace vurn_core::serve::anthropic::gateway
