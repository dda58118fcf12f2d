#include "core/serve/upstream.hpp"

#include <charconv>
#include <variant>

#include "core/engines/llm/backend.hpp"
#include "core/json/write.hpp"
#include "core/translate/anthropic.hpp"
#include "core/translate/engine_schemas.hpp"
#include "core/serve/context.hpp"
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

// The common last step for the local engine and peers. `plan_model`: the model that replaced the
// body's own, if any.
UpstreamRequest build_forward_request(http::Client* client, const ServeContext& ctx, const ForwardedRequest& req,
                                      const json::Value* json, const std::optional<std::string>& plan_model,
                                      std::optional<std::string> body_bytes, std::string_view base_url,
                                      std::string served_by) {
  UpstreamRequest up;
  up.client = client;
  up.served_by = std::move(served_by);
  up.request.url.reserve(base_url.size() + req.path.size());
  up.request.url.append(base_url).append(req.path);
  up.request.method = std::string(method_for(req.method));
  up.request.headers.reserve(2);  // the content type and the destination's credential
  if (req.content_type) up.request.headers.set("Content-Type", *req.content_type);
  if (ctx.metering.stats && json && json->is_object()) {
    const json::Value* model = json->find("model");
    if (plan_model || (model && model->is_string())) {
      up.meter_model = plan_model ? *plan_model : std::string(model->as_string());
      up.prompt_chars = count_prompt_chars(*json);
      const json::Value* s = json->find("stream");
      up.stream = s && s->is_bool() && s->as_bool();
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
  const std::uint16_t live = engines::llm::backend::current_backend_port(engine.endpoint.borrow());
  return live != 0 ? live : configured;
}

std::uint64_t count_text_chars(const json::Value* value) {
  if (!value) return 0;
  auto chars = [](std::string_view s) {
    std::uint64_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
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

UpstreamRequest prepare_upstream_request(const ServeContext& ctx, const ForwardedRequest& req,
                                         const json::Value* json, const routing::Placement& placement,
                                         const boost::asio::any_io_executor* executor) {
  const ForwardingClients::Worker* clients = executor ? ctx.clients.for_executor(*executor) : nullptr;
  http::Client* loopback = clients ? clients->loopback.get() : ctx.clients.loopback.get();
  http::Client* forward = clients ? clients->forward.get() : ctx.clients.forward.get();
  // Step 1: the model the routing plan names for this placement. The local engine and peers get
  // the client's document with only that changed; translations work on a copy.
  const bool plan_model = json && placement.model && json->is_object();
  const bool on_copy = !std::holds_alternative<routing::PlacementTarget::Peer>(placement.target.value) &&
                       (req.path == "/v1/messages" || req.path == "/v1/responses/input_tokens" ||
                        std::holds_alternative<routing::PlacementTarget::Cloud>(placement.target.value));
  std::optional<json::Value> with_model;
  if (json && placement.model && on_copy) {
    with_model = *json;
    if (with_model->is_object()) with_model->set("model", *placement.model);
  }
  const json::Value* body = with_model ? &*with_model : json;
  static const std::optional<std::string> kNoModel;
  const std::optional<std::string>& sent_model = plan_model ? placement.model : kNoModel;

  if (const auto* local = std::get_if<routing::PlacementTarget::Local>(&placement.target.value)) {
    std::optional<std::string> bytes;
    std::optional<json::Value> changed;
    if (req.path == "/v1/messages" && body && body->is_object()) changed = translate::anthropic::local_thinking_adjustment(*body);
    // The engine compiles tool schemas into grammars and refuses the whole request over one it
    // can't; this is done for the local engine only, a peer's agent does it for its own.
    if (body) {
      if (auto fitted = translate::fit_tool_schemas_for_engine(changed ? *changed : *body)) {
        changed = std::move(fitted);
        // Made from the client's own document: the plan's model is still to be set.
        if (plan_model && !with_model) changed->set("model", *placement.model);
      }
    }
    if (changed) bytes = json::write_compact(*changed);
    if (!bytes && with_model) bytes = json::write_compact(*with_model);
    if (!bytes && !with_model && plan_model) bytes = body_with_model(req, *json, *placement.model);
    // "http://127.0.0.1:PORT", written in place: this runs for every request.
    char origin[32] = "http://127.0.0.1:";
    char* const origin_end = std::to_chars(origin + 17, origin + sizeof origin, local_engine_port(ctx.engine, local->port)).ptr;
    std::string_view base(origin, static_cast<std::size_t>(origin_end - origin));
    std::string upstream_base;
    if (req.path == "/v1/responses/input_tokens" && body && body->is_object()) {
      const json::Value* m = body->find("model");
      if (m && m->is_string() && plain_upstream_model(m->as_string())) {
        upstream_base = std::string(base) + "/upstream/" + std::string(m->as_string());
        base = upstream_base;
      }
    }
    UpstreamRequest up =
        build_forward_request(loopback, ctx, req, body, sent_model, std::move(bytes), base, "local");
    // The engine's own key replaces whatever the client sent.
    if (ctx.engine.key) {
      if (auto key = ctx.engine.key()) up.request.headers.set("Authorization", "Bearer " + *key);
    }
    return up;
  }

  if (const auto* peer = std::get_if<routing::PlacementTarget::Peer>(&placement.target.value)) {
    std::optional<std::string> bytes;
    if (plan_model) bytes = body_with_model(req, *json, *placement.model);
    UpstreamRequest up =
        build_forward_request(forward, ctx, req, body, sent_model, std::move(bytes), peer->endpoint, "peer");
    // Only this device's credential goes to a peer, never the client's own Authorization.
    if (req.membership_credential) {
      if (!header_value_ok(*req.membership_credential)) {
        up.invalid = "the device credential can't be sent in a header";
      } else {
        up.request.headers.set("x-tavro-device-credential", *req.membership_credential);
      }
    }
    return up;
  }

  const auto& cloud = std::get<routing::PlacementTarget::Cloud>(placement.target.value);
  static const policy::CloudProvider kNoProvider{};
  const policy::CloudProvider& provider = cloud.provider ? *cloud.provider : kNoProvider;
  UpstreamRequest up;
  up.client = forward;
  up.served_by = std::string(provider.id);

  const bool from_anthropic = req.path == "/v1/messages" && !provider.native_messages;
  const bool from_responses = req.path == "/v1/responses" && !provider.native_responses;
  const std::string base = cloud_base_url(ctx.clients, provider);
  if (from_anthropic || from_responses) {
    up.request.url = base + "/chat/completions";
  } else if (req.path.size() > 2 && req.path.starts_with("/v1")) {
    up.request.url = base + req.path.substr(3);
  } else {
    up.request.url = base + req.path;
  }
  up.request.method = std::string(method_for(req.method));
  if (req.content_type) up.request.headers.set("Content-Type", *req.content_type);

  if (!header_value_ok(cloud.api_key)) up.invalid = "the provider's key can't be sent in a header";
  if (req.path == "/v1/messages" && provider.native_messages) {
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

  std::optional<std::string> bytes;
  if (body) {
    const json::Value* s = body->find("stream");
    up.stream = s && s->is_bool() && s->as_bool();
    up.prompt_chars = count_prompt_chars(*body);
    if (body->is_object()) {
      json::Value out;
      if (from_anthropic && ctx.dialects.translators.anthropic_to_chat) {
        out = ctx.dialects.translators.anthropic_to_chat(*body, provider);
      } else if (from_responses && ctx.dialects.translators.responses_to_chat) {
        out = ctx.dialects.translators.responses_to_chat(*body, provider);
      } else {
        out = *body;
      }
      out.set("model", cloud.model);
      bool enable_thinking = true;
      if (const json::Value* kw = out.find("chat_template_kwargs"); kw && kw->is_object()) {
        if (const json::Value* et = kw->find("enable_thinking"); et && et->is_bool()) enable_thinking = et->as_bool();
      }
      out.erase("chat_template_kwargs");
      if (provider.lowest_effort && !enable_thinking) out.set("reasoning_effort", *provider.lowest_effort);
      if (!from_anthropic && provider.tool_call_extra_content) translate::openai_chat::restore_tool_call_extras(ctx.dialects.tool_call_extras, out);
      bytes = json::write_compact(out);
    }
    if (ctx.metering.stats) up.meter_model = cloud.model;
  }
  if (bytes) {
    if (!bytes->empty()) up.request.body = std::move(*bytes);
  } else if (!req.body->empty()) {
    up.request.shared_body = req.body;
  }
  return up;
}

}  // namespace vurn_core::serve
