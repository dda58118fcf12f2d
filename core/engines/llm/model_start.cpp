#include "core/engines/llm/model_start.hpp"

#include <cctype>
#include <utility>

#include "core/foundation/log.hpp"
#include "core/runtime/sync.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::engines::llm {

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm";
constexpr auto kLookEvery = std::chrono::milliseconds(20);
// How often a proxy that still takes a spent start key is told again to read its configuration.
constexpr int kSignalEveryLooks = 25;

std::string proxy_url(const EngineContext& engines, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(engines.backend().current_backend_port()) + path;
}

// The start: a request without a body, carrying the start key alone.
boost::asio::awaitable<void> send_start(const EngineContext& engines, http::Client& client,
                                        const std::string& alias, const std::string& key, ModelStart& out) {
  http::ClientRequest req;
  req.url = proxy_url(engines, "/upstream/" + encode_path_segment(alias) + "/health");
  req.headers.set("Authorization", "Bearer " + key);
  req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kModelStartLimit);
  out.sent = true;
  auto answer = co_await client.send(std::move(req));
  if (!answer) {
    out.error = answer.error().to_core();
    co_return;
  }
  out.status = answer->status();
  auto body = co_await answer->read_all(std::size_t(64) << 20);
  if (!body) out.error = body.error().to_core();
}

// Whether the proxy still takes `key` (anything but its 401 counts as taking it, but no answer).
boost::asio::awaitable<bool> proxy_takes(const EngineContext& engines, http::Client& client,
                                         const std::string& key) {
  http::ClientRequest req;
  req.url = proxy_url(engines, "/running");
  req.headers.set("Authorization", "Bearer " + key);
  req.total_timeout = std::chrono::seconds(2);
  auto answer = co_await client.send(std::move(req));
  if (!answer) co_return false;
  (void)co_await answer->read_all(std::size_t(1) << 16);
  co_return answer->status() != 401;
}

// The start key the start carried may have reached another account's program: a new one takes
// its place before anything else goes out, and the proxy is waited for (bounded) until it refuses
// the spent one. A proxy that can't be made to refuse it is started again with new keys.
boost::asio::awaitable<void> replace_start_key(EngineContext& engines, http::Client& client, runtime::Clock& clock,
                                               const std::string& alias, const std::string& spent) {
  // No configuration of the agent's holds a start key: no proxy of its takes the one sent.
  if (!engines.start_key_written()) co_return;
  const auto deadline = clock.now() + kStartKeyReplaceWait;
  const bool replaced = engines.replace_start_key(spent);
  for (int look = 0; replaced; ++look) {
    if (!co_await proxy_takes(engines, client, spent)) {
      LOG_INFO(kTarget,
               "a model server's start key was passed on to whatever listened on the model's port before Vurn "
               "could see its own server there; the model engine takes a new one",
               {"model", alias});
      co_return;
    }
    if (clock.now() >= deadline) break;
    co_await runtime::sleep_for(clock, kLookEvery);
    if (look % kSignalEveryLooks == kSignalEveryLooks - 1) (void)engines.signal_engine_proxy();
  }
  LOG_WARN(kTarget,
           "the model engine still takes the key a model server's start carried to the model's port; it starts "
           "again with new keys",
           {"model", alias});
  engines.expose_engine_key();
}

// Looks at the model's port until its own server is seen there: while the proxy's answer said
// the start went well, for up to kOwnServerWait; else once.
boost::asio::awaitable<void> look_for_own_server(const EngineContext& engines, runtime::Clock& clock,
                                                 const std::string& alias, ModelStart& out) {
  const bool answered = !out.error && out.status && *out.status >= 200 && *out.status < 300;
  const auto deadline = clock.now() + kOwnServerWait;
  for (;;) {
    if (auto held = engines.foreign_model_port(alias)) {
      out.refusal = std::move(held);
      out.another_account = true;
      co_return;
    }
    if (!model_start_needed(engines, alias)) co_return;
    if (!answered || clock.now() >= deadline) break;
    co_await runtime::sleep_for(clock, kLookEvery);
  }
  const auto ports = engines.model_ports();
  const auto port = ports.find(alias);
  out.refusal = "the server of " + alias + " isn't listening on its port" +
                (port == ports.end() ? std::string() : " " + std::to_string(port->second)) +
                " after its start; Vurn starts it again with the next request";
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." as a segment would be resolved away by the client: their dots are encoded too.
  const bool dots = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || (c == '.' && !dots) || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool model_start_needed(const EngineContext& engines, std::string_view alias) {
  return engines.watches_model_servers() && engines.serves_model(alias) && !engines.own_server_seen(alias);
}

boost::asio::awaitable<ModelStart> start_model_server(std::shared_ptr<EngineContext> engines, http::Client& client,
                                                      runtime::Clock& clock, std::string alias) {
  ModelStart out;
  const auto unstarted = [&] { return engines->serves_model(alias) && !engines->own_server_seen(alias); };
  if (!unstarted()) co_return out;
  auto permit = co_await engines->model_start_lock()->acquire();
  if (!permit) {
    out.refusal = "the model engine is stopping";
    co_return out;
  }
  // A start that ran meanwhile may have left the server there; a look may find it, or another
  // account's program, which no start is sent to.
  if (auto held = engines->foreign_model_port(alias)) {
    out.refusal = std::move(held);
    out.another_account = true;
    co_return out;
  }
  if (!unstarted()) co_return out;
  auto key = engines->start_key();
  if (!key) {
    out.refusal = key.error().text();
    out.error = std::move(key).error();
    co_return out;
  }
  co_await send_start(*engines, client, alias, *key, out);
  co_await replace_start_key(*engines, client, clock, alias, *key);
  co_await look_for_own_server(*engines, clock, alias, out);
  co_return out;
}

}  // namespace vurn_core::engines::llm
