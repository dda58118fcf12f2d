/*
 * Admits or refuses each proxied request and picks what answers it. handle_proxy_request() tests
 * the Host and Origin, then the device credential of callers on another computer, and returns one
 * awaitable: a refusal, an inference or serve_other_request(). The last of these relies on those
 * checks having run, and answers preflights, model lists, health and transcriptions. For a
 * transcription, ProxyTranscriptionHost lets the speech code read the body and reserve memory
 * without knowing the proxy's context.
 */
#include "core/serve/router.hpp"

#include <algorithm>

#include "core/foundation/log.hpp"
#include "core/routing/tracker.hpp"
#include "core/serve/inference.hpp"
#include "core/serve/peers.hpp"

namespace vurn_core::serve {

namespace {
constexpr const char* kTarget = "vurn_core::serve";

// The models a caller may see: this computer's list for its own apps; for another device the
// names offered to peers in byte order, each with its model's name.
std::vector<ServedModel> caller_models(const ServingState& state, bool from_other_host) {
  if (!from_other_host) return state.models;
  std::vector<ServedModel> out;
  for (const auto& name : state.offered) {  // a std::set: already in byte order
    auto it = state.model_names.find(name);
    // A name missing from the table is shown as its own display name.
    out.push_back(ServedModel{name, it != state.model_names.end() ? it->second : name, std::nullopt});
  }
  return out;
}

// The transcription endpoint's view of this proxy: bodies within the limits and the budget,
// every reservation held until the reply is written.
class ProxyTranscriptionHost final : public speech::TranscriptionHost {
 public:
  // Keeps references to the request and to the clock and sink reached through the context, so the
  // host must not outlive them.
  ProxyTranscriptionHost(http::ServerRequest& request, const ServeContext& ctx)
      : request_(request),
        clock_(*ctx.clock),
        budget_(ctx.admission.request_body_budget),
        limit_(ctx.settings.max_request_bytes),
        sink_(ctx.metering.finished_transcriptions) {}

  boost::asio::awaitable<Result<std::string, speech::BodyRefusal>> read_body() override {
    auto read = co_await read_request_body(request_, *budget_, limit_, clock_);
    if (!read) {
      co_return fail(speech::BodyRefusal{body_read_error_status(read.error()),
                                         body_read_error_message(read.error(), limit_)});
    }
    // Moved into permits_, the reservation outlasts this call and is kept as long as the host.
    permits_.push_back(std::move(read->permit));
    co_return std::move(read->bytes);
  }
  Result<void, speech::BodyRefusal> reserve(std::size_t bytes) override {
    // Adds a permit beside the one from read_body(), so the upload and a form rebuilt from it are
    // both counted. On failure the earlier permits stay as they were.
    auto permit = reserve_body_memory(*budget_, bytes);
    if (!permit) {
      return fail(speech::BodyRefusal{body_read_error_status(permit.error()),
                                      body_read_error_message(permit.error(), limit_)});
    }
    permits_.push_back(std::move(*permit));
    return {};
  }
  void finished(speech::FinishedTranscription record) override {
    if (sink_) sink_(std::move(record));
  }

 private:
  http::ServerRequest& request_;
  runtime::Clock& clock_;
  std::shared_ptr<runtime::Semaphore> budget_;
  std::uint64_t limit_;
  const std::function<void(speech::FinishedTranscription)>& sink_;
  std::vector<runtime::Permit> permits_;
};

boost::asio::awaitable<Reply> transcribe(http::ServerRequest& request, ServeContext& ctx, const ServingState& state,
                                         const CorsContext& cors) {
  // Lives in this coroutine's frame while `in` holds only a pointer to it, so
  // handle_transcription() must be awaited to its end before this function returns.
  ProxyTranscriptionHost host(request, ctx);
  speech::TranscriptionRequest in;
  in.serving = state.speech;
  if (auto ct = request.headers().get("content-type")) in.content_type = std::string(*ct);
  in.client = ctx.clients.loopback.get();
  in.clock = ctx.clock;
  in.host = &host;
  speech::TranscriptionReply out = co_await speech::handle_transcription(std::move(in));
  // Only replies made by the speech code itself carry `error` and get the API's error form. A
  // failed answer from the speech server has a status and a body but no `error`, so those go back
  // as they came.
  if (out.error) co_return error_body(false, out.status, *out.error, cors);
  Reply r;
  r.status = out.status;
  if (out.content_type) r.headers.set("Content-Type", *out.content_type);
  r.body = std::move(out.body);
  add_cors_headers(cors, r.headers);
  co_return r;
}

}  // namespace

std::string_view model_id_from_path(std::string_view path) noexcept {
  // The prefix "/v1/models/" is 11 bytes long, so "/v1/models/abc" gives "abc" and the bare prefix
  // gives an empty id. The length test keeps substr() from throwing on a shorter path, which would
  // end the process in a noexcept function.
  return path.size() > 11 ? path.substr(11) : std::string_view{};
}

Reply cors_preflight_reply(const http::HeaderView& headers, const CorsContext& cors) {
  Reply r;
  r.status = 204;
  r.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // The header names asked for are echoed, so no list of permitted ones has to be kept here.
  if (auto h = headers.get("access-control-request-headers")) r.headers.set("Access-Control-Allow-Headers", std::string(*h));
  if (auto p = headers.get("access-control-request-private-network"); p && *p == "true") {
    r.headers.set("Access-Control-Allow-Private-Network", "true");
  }
  // In seconds: 86400 is 24 hours.
  r.headers.set("Access-Control-Max-Age", "86400");
  add_cors_headers(cors, r.headers);
  return r;
}

namespace {

// Every request that is not an inference: the CORS preflight, the model lists and health, a
// transcription and the not-found reply.
boost::asio::awaitable<void> serve_other_request(http::ServerRequest& request, http::ServerResponse& response,
                                                 ServeContext& ctx, std::shared_ptr<const ServingState> state,
                                                 CorsContext cors, bool from_other_host) {
  const std::string_view method = request.method();
  std::string_view path = request.path();
  if (path.empty()) path = "/";
  const http::HeaderView headers = request.headers();
  if (method == "OPTIONS") {
    co_await write_reply(response, cors_preflight_reply(headers, cors));
    co_return;
  }
  if (method == "GET") {
    std::optional<std::string> extra;
    // The speech model isn't part of the model list, so it is passed separately, and only for
    // callers on this computer.
    if (!from_other_host && state->speech) extra = state->speech->model;
    const bool anthropic_list = headers.contains("anthropic-version");
    if (path == "/v1/models") {
      co_await write_reply(response, list_models(caller_models(*state, from_other_host), extra, anthropic_list, cors));
      co_return;
    }
    if (path.size() > 10 && path.starts_with("/v1/models/")) {
      co_await write_reply(response, get_model(model_id_from_path(path), caller_models(*state, from_other_host), extra,
                                               anthropic_list, cors));
      co_return;
    }
    if (path == "/health") {
      auto models = caller_models(*state, from_other_host);
      // A serving speech model is enough here, even when the model list is empty.
      co_await write_reply(response, health_reply(!models.empty() || extra.has_value(), cors));
      co_return;
    }
    if (path == "/healthz") {
      // The router's own verdict decides how much is told, so a caller accepted by
      // from_this_computer gets the full body even from a non-loopback address.
      co_await write_reply(response, json_reply(healthz_body(!from_other_host, state->device_id, state->in_use), cors));
      co_return;
    }
  }
  if (method == "POST" && path == "/v1/audio/transcriptions") {
    if (from_other_host) {
      co_await write_reply(response, model_not_offered_reply(cors));
      co_return;
    }
    // transcribe() takes the state by reference; the shared pointer in this frame keeps it alive
    // through the waits.
    co_await write_reply(response, co_await transcribe(request, ctx, *state, cors));
    co_return;
  }
  // Also reached by a known path with the wrong method, such as GET on an inference route.
  co_await write_reply(response, error_reply(false, 404,
                                             "Tessaryn Vurn doesn't serve " + std::string(method) + " " +
                                                 std::string(path),
                                             cors));
}

}  // namespace

// Not a coroutine itself: the checks before any wait run here, and the request's one coroutine
// (the inference's, a reply's or another route's) is the only frame made for it.
boost::asio::awaitable<void> handle_proxy_request(http::ServerRequest& request, http::ServerResponse& response,
                                                  ServeContext& ctx) {
  // One snapshot serves the whole request, so a state stored meanwhile can't be mixed with this
  // one.
  std::shared_ptr<const ServingState> state = ctx.admission.serving_state.load();
  const std::string_view method = request.method();
  std::string_view path = request.path();
  if (path.empty()) path = "/";
  const ApiRoute route = api_route(path);
  const bool anthropic = route.anthropic();
  const bool from_other_host = ctx.admission.from_this_computer
                                   ? !ctx.admission.from_this_computer(request.peer().address)
                                   : !http::is_loopback_peer(request.peer().address);
  const http::HeaderView headers = request.headers();

  CorsContext cors;
  if (auto o = headers.get("origin")) cors.origin = std::string(*o);
  cors.allowed = ctx.admission.allowed_origins.load();

  // Comes before the loopback test on Host, which needs a single value to judge.
  if (has_repeated_host(headers)) {
    return write_reply(response, error_body(anthropic, 400, "the request has more than one Host header", cors));
  }
  // A page opened under a name that resolves to this computer connects from loopback but sends
  // that name as its Host, so the address alone doesn't settle it. Callers on other devices skip
  // the Host test and face the credential test below.
  if (!origin_allowed(cors) || (!from_other_host && !host_is_loopback(headers))) {
    LOG_DEBUG(kTarget, "refused a browser request from outside", {"path", path});
    return write_reply(response, error_reply(anthropic, 403, "this page isn't allowed to use Tessaryn Vurn", cors));
  }

  const auto credentials = ctx.admission.credentials.load();
  bool credential_valid = false;
  if (auto c = headers.get(kCredentialHeader); c && is_visible_ascii(*c)) {
    credential_valid = control::credential::verify_membership_credential(*credentials, *c, *ctx.clock);
  }
  if (from_other_host) {
    // Preflights and "/healthz" pass without a credential, since a browser doesn't send custom
    // headers with a preflight. For the rest, a valid credential isn't enough while peer serving
    // is off.
    const bool passes = method == "OPTIONS" || (method == "GET" && path == "/healthz") ||
                        (credential_valid && ctx.admission.peer_serving.load());
    if (!passes) {
      return write_reply(response, error_reply(anthropic, 401,
                                               "this computer takes another device's requests only with a valid "
                                               "device credential",
                                               cors));
    }
  } else if (method == "POST" && (route.counted() || path == "/v1/audio/transcriptions") &&
             ctx.admission.note_app_request) {
    // An app's use is noted by its inferences and transcriptions, not by its token counts.
    auto ua = headers.get("user-agent");
    ctx.admission.note_app_request(ua && is_visible_ascii(*ua) ? ua : std::nullopt);
  }

  if (method == "POST" && route.inference()) {
    InferenceRequest in;
    in.path = path;
    in.route = route;
    in.from_other_host = from_other_host;
    in.cors = std::move(cors);
    in.state = std::move(state);
    in.membership_credential = credentials->credential;
    in.stats = ctx.metering.stats && route.counted();
    // Only counted inferences from this computer are tracked, and only while the analytics buffer
    // is enabled.
    if (route.counted() && !from_other_host && ctx.metering.analytics &&
        telemetry::analytics::analytics_buffer_enabled(*ctx.metering.analytics)) {
      std::optional<std::string_view> origin;
      // `cors` has been moved from by now, so the origin is read from its new place.
      if (in.cors.origin) origin = *in.cors.origin;
      const std::optional<std::uint64_t> version = routing::routing_config_version(*ctx.placement.routing);
      in.tracker = routing::new_request_tracker(ctx.metering.analytics, version, origin, *ctx.clock);
    }
    return handle_inference_request(request, response, ctx, std::move(in));
  }
  // The state and CORS data go over by value: the coroutine's body can run after this function has
  // returned, when its locals are gone.
  return serve_other_request(request, response, ctx, std::move(state), std::move(cors), from_other_host);
}

}  // namespace vurn_core::serve
