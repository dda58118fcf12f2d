#include "core/serve/upstream.hpp"

#include <bit>
#include <charconv>
#include <variant>

#include "core/engines/llm/backend.hpp"
#include "core/foundation/word_bytes.hpp"
#include "core/json/write.hpp"
#include "core/serve/context.hpp"
#include "core/serve/route_headers.hpp"
#include "core/translate/anthropic.hpp"
#include "core/translate/engine_schemas.hpp"
#include "core/translate/openai_chat/extras.hpp"

namespace vurn_core::serve {

namespace {

// A byte below 0x20 other than tab, or 0x7F.
bool header_value_ok(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return true;
}

std::string_view method_for(std::string_view inbound) { return inbound == "GET" ? "GET" : "POST"; }

// Whether finished replies are metered: the statistics channel is present and takes them.
bool metered(const ServeContext& ctx) { return ctx.metering.stats && ctx.metering.finished_requests != nullptr; }

// The common last step for the local engine and peers. `plan_model`: the model that replaced the
// body's own, if any.
UpstreamRequest build_forward_request(http::Client* client, const ServeContext& ctx, const ForwardedRequest& req,
                                      const json::Value* json, const std::optional<std::string>& plan_model,
                                      std::optional<std::string> body_bytes, std::string_view base_url,
                                      UpstreamDecision&& decision) {
  UpstreamRequest up;
  up.client = client;
  up.decision = std::move(decision);
  up.request.url.reserve(base_url.size() + req.path.size());
  up.request.url.append(base_url).append(req.path);
  up.request.method = std::string(method_for(req.method));
  up.request.headers.reserve(2);  // the content type and the destination's credential
  if (req.content_type) up.request.headers.set("Content-Type", std::string(*req.content_type));
  if (metered(ctx) && json && json->is_object()) {
    const json::Value* model = json->find("model");
    if (plan_model || (model && model->is_string())) {
      up.decision.meter_model = plan_model ? *plan_model : std::string(model->as_string());
      up.decision.prompt_chars = count_prompt_chars(*json);
      const json::Value* s = json->find("stream");
      up.decision.stream = s && s->is_bool() && s->as_bool();
    }
  }
  if (body_bytes) {
    if (!body_bytes->empty()) up.request.body = std::move(*body_bytes);
  } else if (!req.body->empty()) {
    up.request.shared_body = req.body;  // the client's bytes, not copied
  }
  return up;
}

// The body with the plan's model: nothing when the body already names it; the client's bytes with
// only the model's value replaced where that can be done, else the whole document written anew.
std::optional<std::string> body_with_model(const ForwardedRequest& req, const json::Value& json,
                                           const std::string& model) {
  const json::Value* m = json.find("model");
  if (m && m->is_string() && m->as_string() == model) return std::nullopt;
  const json::Value value(model);
  if (auto spliced = json::with_member(*req.body, "model", value)) return spliced;
  json::Value copy = json;
  copy.set("model", value);
  return json::write_compact(copy);
}

// A plain model name for the proxy's route to one model's server.
bool plain_upstream_model(std::string_view m) {
  if (m.empty() || m == "." || m == "..") return false;
  return m.find_first_of("/?#%\\") == std::string_view::npos;
}

}  // namespace

std::shared_ptr<const std::string> no_body() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

std::uint16_t local_engine_port(const EngineFacts& engine, std::uint16_t placement_port) {
  const std::uint16_t configured = engine.configured_port;
  if (placement_port != configured) return placement_port;
  return engines::llm::backend::current_backend_port(engine.endpoint.borrow(), configured);
}

std::uint64_t count_text_chars(const json::Value* value) {
  if (!value) return 0;
  // Every byte but a UTF-8 continuation byte (10xxxxxx) begins a character: counted eight bytes at
  // a time, as a prompt's text may run to megabytes.
  auto chars = [](std::string_view s) {
    std::uint64_t continuations = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      const std::uint64_t w = load_word(s.data() + i);
      continuations += static_cast<unsigned>(std::popcount(w & ~(w << 1) & kHighBits));
    }
    for (; i < s.size(); ++i) continuations += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 ? 1 : 0;
    return s.size() - continuations;
  };
  if (value->is_string()) return chars(value->as_string());
  std::uint64_t n = 0;
  if (value->is_array()) {
    for (const auto& e : value->elements()) {
      if (!e.is_object()) continue;
      if (const json::Value* t = e.find("text"); t && t->is_string()) n += chars(t->as_string());
    }
  }
  return n;
}

std::uint64_t count_prompt_chars(const json::Value& body) {
  if (!body.is_object()) return 0;
  // The members counted, in one pass over the body: the last of each name, as find() gives it.
  const json::Value* messages = nullptr;
  const json::Value* prompt = nullptr;
  const json::Value* system = nullptr;
  const json::Value* input = nullptr;
  const json::Value* instructions = nullptr;
  for (const json::Member& m : body.members()) {
    const std::string_view k = m.key();
    if (k == "messages") {
      messages = &m.value;
    } else if (k == "prompt") {
      prompt = &m.value;
    } else if (k == "system") {
      system = &m.value;
    } else if (k == "input") {
      input = &m.value;
    } else if (k == "instructions") {
      instructions = &m.value;
    }
  }
  std::uint64_t n = 0;
  if (messages && messages->is_array()) {
    for (const auto& e : messages->elements()) {
      if (e.is_object()) n += count_text_chars(e.find("content"));
    }
  }
  n += count_text_chars(prompt);
  n += count_text_chars(system);
  if (input && input->is_array()) {
    for (const auto& e : input->elements()) {
      if (e.is_object()) n += count_text_chars(e.find("content"));
    }
  } else {
    n += count_text_chars(input);
  }
  n += count_text_chars(instructions);
  return n;
}

namespace {

using routing::PlacementTarget;

// What one attempt sends: the client's request, the document as the client sent it (`json`), the
// document with the plan's model when a copy was needed (`body`), and that model.
struct Draft {
  const ForwardedRequest& req;
  const json::Value* json;
  const json::Value* body;
  bool on_copy;     // `body` is a copy with the plan's model
  bool plan_model;  // the plan names a model for a JSON object
  const std::optional<std::string>& sent_model;
  const routing::Placement& placement;
};

// The request side's choices for one attempt: the destination, the dialects and the translation
// between them, and what the reply side will do.
UpstreamDecision decide_upstream(const ServeContext& ctx, const ForwardedRequest& req, const json::Value* json,
                                 const routing::Placement& placement) {
  UpstreamDecision d;
  d.route = req.route;
  d.upstream_dialect = d.route.dialect();
  if (const auto* local = std::get_if<PlacementTarget::Local>(&placement.target.value)) {
    d.destination = UpstreamDecision::Destination::Local;
    d.served_by = "local";
    if (ctx.metering.stats) {
      if (auto model = placement_model(placement, json)) {
        d.stall_watch =
            UpstreamDecision::StallWatch{std::move(*model), local_engine_port(ctx.engine, local->port)};
      }
    }
  } else if (std::holds_alternative<PlacementTarget::Peer>(placement.target.value)) {
    d.destination = UpstreamDecision::Destination::Peer;
    d.served_by = "peer";
  } else {
    const auto& cloud = std::get<PlacementTarget::Cloud>(placement.target.value);
    d.destination = UpstreamDecision::Destination::Cloud;
    if (cloud.provider) {
      d.served_by = std::string(cloud.provider->id);
      if (d.route.dialect() == Dialect::Messages && !cloud.provider->native_messages) {
        d.translation = Translation::MessagesOverChat;
      } else if (d.route.dialect() == Dialect::Responses && !cloud.provider->native_responses) {
        d.translation = Translation::ResponsesOverChat;
      }
    }
    if (d.translation != Translation::None) d.upstream_dialect = Dialect::ChatCompletions;
    if (d.translation == Translation::MessagesOverChat && json && json->is_object()) {
      if (const json::Value* m = json->find("model"); m && m->is_string())
        d.reply_model = std::string(m->as_string());
    }
  }
  d.chat_reply = d.route.dialect() == Dialect::ChatCompletions || d.translation != Translation::None;
  return d;
}

// To this computer's engine, with the engine key in place of whatever the client sent.
UpstreamRequest local_request(const ServeContext& ctx, http::Client* client, const Draft& draft,
                              const PlacementTarget::Local& local, UpstreamDecision&& decision) {
  const ForwardedRequest& req = draft.req;
  const json::Value* body = draft.body;
  std::optional<std::string> bytes;
  std::optional<json::Value> changed;
  if (req.route.kind == ApiRoute::Kind::Messages && body && body->is_object())
    changed = translate::anthropic::local_thinking_adjustment(*body);
  // The engine compiles tool and reply schemas into grammars and refuses the whole request over
  // one it can't; this is done for the local engine only, a peer's agent does it for its own.
  if (body) {
    if (auto fitted = translate::fit_schemas_for_engine(changed ? *changed : *body)) {
      changed = std::move(fitted);
      // Made from the client's own document: the plan's model is still to be set.
      if (draft.plan_model && !draft.on_copy) changed->set("model", *draft.placement.model);
    }
  }
  if (changed) bytes = json::write_compact(*changed);
  if (!bytes && draft.on_copy) bytes = json::write_compact(*body);
  if (!bytes && !draft.on_copy && draft.plan_model)
    bytes = body_with_model(req, *draft.json, *draft.placement.model);
  // "http://127.0.0.1:PORT", written in place: this runs for every request. The stall watch has
  // the port already (each look at the engine's endpoint takes its lock).
  const std::uint16_t port =
      decision.stall_watch ? decision.stall_watch->engine_port : local_engine_port(ctx.engine, local.port);
  char origin[32] = "http://127.0.0.1:";
  char* const origin_end = std::to_chars(origin + 17, origin + sizeof origin, port).ptr;
  std::string_view base(origin, static_cast<std::size_t>(origin_end - origin));
  std::string upstream_base;
  if (req.route.kind == ApiRoute::Kind::ResponsesTokenCount && body && body->is_object()) {
    const json::Value* m = body->find("model");
    if (m && m->is_string() && plain_upstream_model(m->as_string())) {
      upstream_base = std::string(base) + "/upstream/" + std::string(m->as_string());
      base = upstream_base;
    }
  }
  UpstreamRequest up =
      build_forward_request(client, ctx, req, body, draft.sent_model, std::move(bytes), base, std::move(decision));
  if (const std::string* bearer = ctx.engine.key_header->value(ctx.engine.key, ctx.engine.key_generation))
    up.request.headers.set("Authorization", *bearer);
  return up;
}

// To another device, with this device's credential and never the client's own Authorization.
UpstreamRequest peer_request(const ServeContext& ctx, http::Client* client, const Draft& draft,
                             const PlacementTarget::Peer& peer, UpstreamDecision&& decision) {
  const ForwardedRequest& req = draft.req;
  std::optional<std::string> bytes;
  if (draft.plan_model) bytes = body_with_model(req, *draft.json, *draft.placement.model);
  UpstreamRequest up = build_forward_request(client, ctx, req, draft.body, draft.sent_model, std::move(bytes),
                                             peer.endpoint, std::move(decision));
  if (req.membership_credential) {
    if (!header_value_ok(*req.membership_credential)) {
      up.invalid = "the device credential can't be sent in a header";
    } else {
      up.request.headers.set("x-tavro-device-credential", *req.membership_credential);
    }
  }
  return up;
}

// A cloud provider's key, in the header its dialect takes it in.
void set_provider_credentials(UpstreamRequest& up, const ForwardedRequest& req,
                              const PlacementTarget::Cloud& cloud, const policy::CloudProvider& provider) {
  if (!header_value_ok(cloud.api_key)) up.invalid = "the provider's key can't be sent in a header";
  if (req.route.kind == ApiRoute::Kind::Messages && provider.native_messages) {
    up.request.headers.set("x-api-key", cloud.api_key);
    if (provider.extra_header && !req.anthropic_headers.contains(provider.extra_header->first)) {
      up.request.headers.set(std::string(provider.extra_header->first), std::string(provider.extra_header->second));
    }
    for (const auto& h : req.anthropic_headers) up.request.headers.add(h.name, h.value);
  } else {
    up.request.headers.set("Authorization", "Bearer " + cloud.api_key);
    if (provider.extra_header) {
      up.request.headers.set(std::string(provider.extra_header->first), std::string(provider.extra_header->second));
    }
  }
}

// The document a cloud provider is sent: in its dialect, naming its model, with the thinking
// switch in the form it takes and the tool calls' extra content put back where it wants that.
std::string cloud_document(const ServeContext& ctx, const json::Value& body, const PlacementTarget::Cloud& cloud,
                           const policy::CloudProvider& provider, Translation translation) {
  json::Value out = ctx.dialects.translators.of(translation).request(body, provider);
  out.set("model", cloud.model);
  bool enable_thinking = true;
  if (const json::Value* kw = out.find("chat_template_kwargs"); kw && kw->is_object()) {
    if (const json::Value* et = kw->find("enable_thinking"); et && et->is_bool()) enable_thinking = et->as_bool();
  }
  out.erase("chat_template_kwargs");
  if (provider.lowest_effort && !enable_thinking) out.set("reasoning_effort", *provider.lowest_effort);
  if (translation != Translation::MessagesOverChat && provider.tool_call_extra_content) {
    translate::openai_chat::restore_tool_call_extras(ctx.dialects.tool_call_extras, out);
  }
  return json::write_compact(out);
}

// To a cloud provider, at its address for the route in the dialect it is spoken to in.
UpstreamRequest cloud_request(const ServeContext& ctx, http::Client* client, const Draft& draft,
                              const PlacementTarget::Cloud& cloud, UpstreamDecision&& decision) {
  static const policy::CloudProvider kNoProvider{};
  const policy::CloudProvider& provider = cloud.provider ? *cloud.provider : kNoProvider;
  const ForwardedRequest& req = draft.req;
  UpstreamRequest up;
  up.client = client;
  up.decision = std::move(decision);
  const std::string base = cloud_base_url(ctx.clients, provider);
  if (up.decision.upstream_dialect != up.decision.route.dialect()) {
    up.request.url = base + "/chat/completions";
  } else if (req.path.size() > 2 && req.path.starts_with("/v1")) {
    up.request.url = base;
    up.request.url.append(req.path.substr(3));
  } else {
    up.request.url = base;
    up.request.url.append(req.path);
  }
  up.request.method = std::string(method_for(req.method));
  if (req.content_type) up.request.headers.set("Content-Type", std::string(*req.content_type));
  set_provider_credentials(up, req, cloud, provider);

  std::optional<std::string> bytes;
  if (const json::Value* body = draft.body) {
    const json::Value* s = body->find("stream");
    up.decision.stream = s && s->is_bool() && s->as_bool();
    up.decision.prompt_chars = count_prompt_chars(*body);
    if (body->is_object()) bytes = cloud_document(ctx, *body, cloud, provider, up.decision.translation);
    if (metered(ctx)) up.decision.meter_model = cloud.model;
  }
  if (bytes) {
    if (!bytes->empty()) up.request.body = std::move(*bytes);
  } else if (!req.body->empty()) {
    up.request.shared_body = req.body;
  }
  return up;
}

}  // namespace

UpstreamRequest prepare_upstream_request(const ServeContext& ctx, const ForwardedRequest& req,
                                         const json::Value* json, const routing::Placement& placement,
                                         const boost::asio::any_io_executor* executor) {
  const ForwardingClients::Worker* clients = executor ? ctx.clients.for_executor(*executor) : nullptr;
  http::Client* loopback = clients ? clients->loopback.get() : ctx.clients.loopback.get();
  http::Client* forward = clients ? clients->forward.get() : ctx.clients.forward.get();
  UpstreamDecision decision = decide_upstream(ctx, req, json, placement);
  // The model the routing plan names for this placement. The local engine and peers get the
  // client's document with only that changed; translations work on a copy.
  const bool plan_model = json && placement.model && json->is_object();
  const bool on_copy =
      decision.destination != UpstreamDecision::Destination::Peer &&
      (req.route.kind == ApiRoute::Kind::Messages || req.route.kind == ApiRoute::Kind::ResponsesTokenCount ||
       decision.destination == UpstreamDecision::Destination::Cloud);
  std::optional<json::Value> with_model;
  if (json && placement.model && on_copy) {
    with_model = *json;
    if (with_model->is_object()) with_model->set("model", *placement.model);
  }
  static const std::optional<std::string> kNoModel;
  const Draft draft{req,
                    json,
                    with_model ? &*with_model : json,
                    with_model.has_value(),
                    plan_model,
                    plan_model ? placement.model : kNoModel,
                    placement};

  if (const auto* local = std::get_if<PlacementTarget::Local>(&placement.target.value)) {
    return local_request(ctx, loopback, draft, *local, std::move(decision));
  }
  if (const auto* peer = std::get_if<PlacementTarget::Peer>(&placement.target.value)) {
    return peer_request(ctx, forward, draft, *peer, std::move(decision));
  }
  return cloud_request(ctx, forward, draft, std::get<PlacementTarget::Cloud>(placement.target.value),
                       std::move(decision));
}

}  // namespace vurn_core::serve
