/*
 * Builds the keys of a device and runs the life of its Zenoh session. A key comes from the
 * matching route when the device session supplied one, otherwise from the device's default prefix,
 * and ids written into it are checked on the way. open_transport turns the transport settings into
 * a client configuration, opens a session through the given opener and bundles it with the device
 * id and routes; the subscription, the puts and the close then work on that bundle.
 */
#include "core/transport/zenoh.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/runtime/time.hpp"
#include "core/transport/zenoh/client.hpp"

namespace vurn_core::transport::zenoh {

// An empty id would leave an empty chunk, and the listed characters split a key or have a special
// meaning in key expressions: "cam-1" passes, while "a/b" would count as two chunks and "*" would
// match any chunk.
bool is_key_id(std::string_view id) noexcept {
  return !id.empty() && id.find_first_of("/*$#?") == std::string_view::npos;
}

namespace {

constexpr const char* kTarget = "vurn_core::transport::zenoh";

CoreError invalid_key(std::string_view key) { return CoreError::zenoh(fmt::format("invalid key expression {}", key)); }

bool is_plain_id(std::string_view id) { return is_key_id(id); }

std::string prefix(std::string_view device_id) { return fmt::format("tavro/devices/{}", device_id); }

// A key of the device's own prefix: the device id must be a plain id.
Result<std::string, CoreError> device_key(std::string_view device_id, std::string_view rest) {
  // The key is built before the id is checked so that the error can quote it whole.
  std::string key = prefix(device_id) + std::string(rest);
  if (!is_plain_id(device_id)) return fail(invalid_key(key));
  return key;
}

std::string replace_all(std::string text, std::string_view placeholder, std::string_view with) {
  std::size_t at = 0;
  // The search goes on behind the inserted text. An id that itself contains the placeholder is
  // therefore not expanded again, which would keep the loop running forever.
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), with);
    at += with.size();
  }
  return text;
}

// A key that carries `id`: the template with every `placeholder` replaced, or the default form.
Result<std::string, CoreError> id_key(std::string_view device_id, const std::optional<std::string>& templ,
                                      std::string_view placeholder, std::string_view id,
                                      std::string_view before, std::string_view after) {
  std::string key;
  if (templ) {
    key = replace_all(*templ, placeholder, id);
    // The id is checked only when it really went into the key. With id "m1", the template
    // "x/{mid}/y" gives "x/m1/y" and "m1" must pass the check, while "x/y" has no placeholder and
    // is returned as it stands.
    if (templ->find(placeholder) == std::string::npos) return key;
  } else {
    key = prefix(device_id) + std::string(before) + std::string(id) + std::string(after);
    if (!is_plain_id(device_id)) return fail(invalid_key(key));
  }
  if (!is_plain_id(id)) return fail(invalid_key(key));
  return key;
}

Result<std::string, CoreError> fixed_key(std::string_view device_id, const std::optional<std::string>& templ,
                                         std::string_view rest) {
  // A route is used word for word and the device id is not checked, because the id is not written
  // into it.
  if (templ) return *templ;
  return device_key(device_id, rest);
}

}  // namespace

std::string epoch_nanos_text(runtime::WallTime time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // The count is signed, so a clock set before 1970 gives a negative number; clamping it keeps the
  // chunk all digits.
  return ns <= 0 ? std::string("0") : std::to_string(ns);
}

Result<std::string, CoreError> inbox_key(std::string_view device_id, const Routes& routes) {
  return fixed_key(device_id, routes.inbox, "/commands/inbox");
}
Result<std::string, CoreError> lifecycle_key(std::string_view device_id, const Routes& routes) {
  return fixed_key(device_id, routes.lifecycle, "/status");
}
Result<std::string, CoreError> command_result_key(std::string_view device_id, const Routes& routes,
                                                  std::string_view command_id) {
  return id_key(device_id, routes.command_result, "{cid}", command_id, "/commands/", "/result");
}
Result<std::string, CoreError> model_status_key(std::string_view device_id, const Routes& routes,
                                                std::string_view model_id) {
  return id_key(device_id, routes.model_status, "{mid}", model_id, "/models/", "/status");
}
Result<std::string, CoreError> deploy_progress_key(std::string_view device_id, const Routes& routes,
                                                   std::string_view model_id) {
  return id_key(device_id, routes.deploy_progress, "{mid}", model_id, "/models/", "/deployment/progress");
}
Result<std::string, CoreError> logs_key(std::string_view device_id, const Routes& routes) {
  return fixed_key(device_id, routes.logs, "/logs");
}
Result<std::string, CoreError> metrics_key(std::string_view device_id, const Routes& routes,
                                           runtime::WallTime time) {
  // Unlike the other routes this one is only a base: "a/m" at 1.5 s after the epoch gives
  // "a/m/1500000000".
  if (routes.metrics) return *routes.metrics + "/" + epoch_nanos_text(time);
  return device_key(device_id, "/metrics/" + epoch_nanos_text(time));
}
Result<std::string, CoreError> model_results_key(std::string_view device_id, const Routes& routes,
                                                 std::string_view model_id) {
  return id_key(device_id, routes.model_results, "{mid}", model_id, "/models/", "/results");
}
Result<std::string, CoreError> analytics_key(std::string_view device_id, const Routes& routes) {
  return fixed_key(device_id, routes.analytics, "/analytics");
}

Result<config::Config, CoreError> build_zenoh_config(const TransportConfig& transport) {
  if (transport.endpoints.empty()) return fail(CoreError::zenoh("no router endpoints configured"));
  // An empty text counts as not set, so a user name with an empty password is refused as
  // incomplete.
  const bool has_user = !transport.username.empty();
  const bool has_password = !transport.password.empty();
  if (has_user != has_password) {
    return fail(CoreError::zenoh("incomplete usrpwd credentials: both username and password are required"));
  }
  // Writes a text as a quoted and escaped JSON string. Without it a quote or backslash in a
  // password would end or change the value handed to insert_json5.
  auto json_string = [](std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
  };
  std::string endpoints;
  json::Writer(endpoints).value(transport.endpoints);

  config::Config cfg;
  auto set = [&cfg](std::string_view path, std::string_view value) { return cfg.insert_json5(path, value); };
  // The values are JSON5 text, which is why the mode carries its own quotes and the switch below
  // is a bare false.
  if (auto r = set("mode", "\"client\""); !r) return fail(std::move(r).error());
  if (auto r = set("connect/endpoints", endpoints); !r) return fail(std::move(r).error());
  if (auto r = set("scouting/multicast/enabled", "false"); !r) return fail(std::move(r).error());
  if (has_user) {
    if (auto r = set("transport/auth/usrpwd/user", json_string(transport.username)); !r) return fail(std::move(r).error());
    if (auto r = set("transport/auth/usrpwd/password", json_string(transport.password)); !r) {
      return fail(std::move(r).error());
    }
  }
  return cfg;
}

SessionOpener client_opener(runtime::Clock& clock) {
  return [&clock](const config::Config& cfg) { return client::open(cfg, clock); };
}

runtime::Task<Result<ZenohTransport, CoreError>> open_transport(const TransportConfig& transport,
                                                               std::string device_id, Routes routes,
                                                               const SessionOpener& opener) {
  auto cfg = build_zenoh_config(transport);
  if (!cfg) co_return fail(std::move(cfg).error());
  // The opener receives a reference to the configuration, which stays in this coroutine's frame
  // until the session is open or has failed.
  auto session = co_await opener(*cfg);
  if (!session) co_return fail(std::move(session).error());
  // Only the endpoint list goes to the log; the user name and password are left out.
  std::string endpoints;
  json::Writer(endpoints).value(transport.endpoints);
  LOG_INFO(kTarget, "zenoh session open", {"endpoints", endpoints});
  ZenohTransport t;
  t.device_id = std::move(device_id);
  t.routes = std::move(routes);
  t.session = std::move(*session);
  co_return t;
}

runtime::Task<Result<SampleReceiver, CoreError>> subscribe_inbox(ZenohTransport& transport) {
  auto key = inbox_key(transport.device_id, transport.routes);
  if (!key) co_return fail(std::move(key).error());
  auto rx = co_await transport.session->subscribe(std::move(*key));
  co_return rx;
}

bool transport_is_connected(const ZenohTransport& transport) {
  // A transport without a session counts as not connected.
  return transport.session && !transport.session->routers().empty();
}

runtime::Task<Result<void, CoreError>> put_body(const ZenohTransport& transport, std::string key,
                                                std::string body) {
  auto r = co_await transport.session->put(std::move(key), std::move(body));
  co_return r;
}

runtime::Task<Result<void, CoreError>> publish_lifecycle(const std::optional<ZenohTransport>& transport,
                                                         const messages::LifecycleMessage& message) {
  if (!transport) co_return Result<void, CoreError>{};
  auto key = lifecycle_key(transport->device_id, transport->routes);
  if (!key) co_return fail(std::move(key).error());
  auto r = co_await put_body(*transport, std::move(*key), messages::to_json_text(message));
  co_return r;
}

runtime::Task<void> close_zenoh_session(std::optional<ZenohTransport>& transport, runtime::Clock& clock,
                                        runtime::Duration limit) {
  if (!transport) co_return;
  // The type is spelled out because the two limits need not have the same one. A limit of 3 s
  // stays 3 s, one of 60 s becomes 10 s.
  const runtime::Duration bound = std::min<runtime::Duration>(limit, kCloseLimit);
  if (transport->session) {
    auto closing = transport->session->close();
    bool done = co_await runtime::timeout(clock, bound, std::move(closing));
    (void)done;
  }
  // This drops one reference to the session. A put that shares the session keeps it alive until
  // that put lets go.
  transport.reset();
}

}  // namespace vurn_core::transport::zenoh
