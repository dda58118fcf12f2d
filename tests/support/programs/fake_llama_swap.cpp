// The llama-swap stand-in: reads its JSON configuration, starts each model's server on first
// use and answers its routes (the running models, the model status events, the model list,
// unload, /upstream/ and every POST under /v1/, which goes to the body's model); SIGHUP rereads
// the configuration, SIGTERM stops the models and ends it.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/executors.hpp"
#include "core/runtime/signal.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/watch.hpp"
#include "tests/support/programs/fake_engine.hpp"

namespace fake_engine {

namespace {

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "${env.NAME}" replaced by the environment's value (empty when unset).
std::string expand(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 6) == "${env.") {
      auto end = s.find('}', i);
      if (end != std::string_view::npos) {
        std::string name(s.substr(i + 6, end - i - 6));
        const char* v = std::getenv(name.c_str());
        out += v ? v : "";
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

struct Model {
  std::string cmd;
  std::string proxy;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<rt::Child> child;
  std::string state = "stopped";
};

struct Swap {
  std::string config_path;
  // Its "apiKeys": a request carrying any one of them is taken, as the real proxy takes them.
  std::vector<std::string> keys;
  std::map<std::string, std::shared_ptr<Model>> models;
  std::vector<std::string> preload;
  rt::WatchSender<std::uint64_t> version;
  rt::WatchReceiver<std::uint64_t> keep;
  // One client per worker: a client drives its transfers on one strand.
  std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<http::Client>>> clients;
  std::uint64_t n = 0;
  // How long a model's server may take to answer /health once started, as the configuration's
  // healthCheckTimeout says (the real proxy's default when it is missing).
  std::chrono::seconds health_timeout{120};
  // The models, their states and the key, for requests on several workers. Taken between
  // suspensions only; recursive because a change wakes the event streams, which read the states.
  mutable std::recursive_mutex mu{};

  void changed() { version.send_replace(++n); }

  http::Client& client_on(const boost::asio::any_io_executor& ex) const {
    for (const auto& [worker, c] : clients)
      if (worker == ex) return *c;
    return *clients.front().second;
  }

  bool key_ok(http::ServerRequest& req) const {
    std::lock_guard lock(mu);
    if (keys.empty()) return true;
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return !k.empty() && bearer_ok(req, k); });
  }

  bool has_model(const std::string& alias) const {
    std::lock_guard lock(mu);
    return models.contains(alias);
  }

  std::string status_json() const {
    std::lock_guard lock(mu);
    json::Value list = json::Value::array();
    for (const auto& [alias, m] : models)
      list.push_back(json::Value::object({{"id", alias}, {"state", m->state}}));
    json::Value ev = json::Value::object({{"type", "modelStatus"}, {"data", json::write_compact(list)}});
    return json::write_compact(ev);
  }

  bool load(bool first) {
    std::lock_guard lock(mu);
    std::ifstream in(config_path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = json::parse(ss.str());
    if (!parsed || !parsed->is_object()) {
      say("error: config unreadable: " + config_path);
      return false;
    }
    keys.clear();
    if (auto* listed = parsed->find("apiKeys"); listed && listed->is_array())
      for (const auto& k : listed->elements()) keys.push_back(expand(k.get_string().value_or("")));
    std::map<std::string, std::shared_ptr<Model>> next;
    if (auto* ms = parsed->find("models"); ms && ms->is_object()) {
      for (const auto& m : ms->members()) {
        auto model = std::make_shared<Model>();
        if (auto* c = m.value.find("cmd")) model->cmd = expand(c->get_string().value_or(""));
        if (auto* p = m.value.find("proxy")) model->proxy = expand(p->get_string().value_or(""));
        if (auto* e = m.value.find("env"); e && e->is_array()) {
          for (const auto& entry : e->elements()) {
            std::string text = expand(entry.get_string().value_or(""));
            auto eq = text.find('=');
            if (eq != std::string::npos) model->env.emplace_back(text.substr(0, eq), text.substr(eq + 1));
          }
        }
        next[std::string(m.key())] = std::move(model);
      }
    }
    health_timeout = std::chrono::seconds(120);
    if (auto* t = parsed->find("healthCheckTimeout"); t && t->is_number())
      health_timeout = std::chrono::seconds(static_cast<std::int64_t>(t->get_double().value_or(120)));
    preload.clear();
    if (auto* p = parsed->pointer("/hooks/on_startup/preload"); p && p->is_array())
      for (const auto& a : p->elements()) preload.emplace_back(a.get_string().value_or(""));
    // Models whose command stayed keep running, the same model (a start that waits for one goes on
    // with it).
    for (auto& [alias, m] : models) {
      auto it = next.find(alias);
      if (it != next.end() && it->second->cmd == m->cmd && it->second->env == m->env) {
        m->proxy = it->second->proxy;
        it->second = std::move(m);
      } else if (m->child) {
        m->child->signal(SIGTERM);
        (void)m->child->wait_blocking();
      }
    }
    models = std::move(next);
    say(first ? "llama-swap: config loaded, " + std::to_string(models.size()) + " models"
              : "llama-swap: config reloaded, " + std::to_string(models.size()) + " models");
    changed();
    return true;
  }

  // Starts the model's server and waits until it answers /health; false when it ends first.
  rt::Task<bool> ensure(const std::string& alias) {
    // Held while the start is waited for: a reload meanwhile replaces the configuration's models.
    std::shared_ptr<Model> m;
    std::string health;
    rt::Instant deadline{};
    {
      std::lock_guard lock(mu);
      auto it = models.find(alias);
      if (it == models.end()) co_return false;
      m = it->second;
      if (m->state == "ready" && m->child && !m->child->try_wait().value_or(std::nullopt)) co_return true;
      if (!m->child || m->child->try_wait().value_or(std::nullopt)) {
        rt::ChildCommand cmd;
        cmd.program = "/bin/sh";
        cmd.args = {"-c", "exec " + m->cmd};
        cmd.env = m->env;
        cmd.kill_on_drop = true;
        auto child = rt::spawn_child(cmd);
        if (!child) co_return false;
        m->child.emplace(std::move(*child));
        say("llama-swap: starting model " + alias);
        m->state = "starting";
        changed();
      }
      health = m->proxy + "/health";
      deadline = rt::Clock::system().now() + health_timeout;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    // Until the configured time is up, as the real proxy waits: a loaded machine may start a
    // server slowly.
    bool reloaded = false;
    while (rt::Clock::system().now() < deadline) {
      {
        std::lock_guard lock(mu);
        const auto it = models.find(alias);
        reloaded = it == models.end() || it->second != m;
        // As a proxy that trusts /health alone, whoever answers there is taken for the model's
        // server.
        if (!reloaded && !modes.contains("trust_health") &&
            (!m->child || m->child->try_wait().value_or(std::nullopt))) {
          say("llama-swap: model " + alias + " stopped while starting");
          m->child.reset();
          m->state = "stopped";
          changed();
          co_return false;
        }
      }
      // A reload replaced the model meanwhile: its start is waited for as the new configuration has it.
      if (reloaded) co_return co_await ensure(alias);
      http::ClientRequest r;
      r.url = health;
      r.total_timeout = std::chrono::milliseconds(500);
      auto got = co_await client_on(ex).send(std::move(r));
      if (got && got->status() == 200) {
        (void)co_await got->read_all(1 << 16);
        std::lock_guard lock(mu);
        if (m->state != "ready") {
          m->state = "ready";
          say("llama-swap: model " + alias + " ready");
          changed();
        }
        co_return true;
      }
      co_await rt::sleep_for(rt::Clock::system(), std::chrono::milliseconds(20));
    }
    co_return false;
  }

  void unload(const std::string& alias) {
    std::lock_guard lock(mu);
    auto it = models.find(alias);
    if (it == models.end() || !it->second->child) return;
    it->second->state = "stopping";
    changed();
    it->second->child->signal(SIGTERM);
    (void)it->second->child->wait_blocking();
    it->second->child.reset();
    it->second->state = "stopped";
    changed();
  }

  void stop_all() {
    std::lock_guard lock(mu);
    for (auto& [alias, m] : models) {
      if (!m->child) continue;
      m->child->signal(SIGTERM);
      (void)m->child->wait_blocking();
      m->child.reset();
    }
  }

  // The `answer` mode's completions: the model's server is started as ever, and its replies are
  // written here, the same bytes, so that a benchmark's engine is one hop and not two.
  std::map<std::string, std::unique_ptr<const Completions>> answers{};
  rt::Task<void> answer(const std::string& alias, Route route, std::string_view path, const json::Value& body,
                        http::ServerResponse& res) {
    if (!co_await ensure(alias))
      co_return co_await reply(res, 500, R"({"error":"upstream command exited prematurely"})");
    const Completions* c = nullptr;
    {
      std::lock_guard lock(mu);
      auto& known = answers[alias];
      if (!known) known = std::make_unique<const Completions>(completions_of(alias));
      c = known.get();
    }
    co_await answer_completion(res, *c, route, path, &body);
  }

  // Forwards the request to the model's server and relays the reply as it comes.
  rt::Task<void> forward(const std::string& alias, std::string method, std::string path,
                         std::optional<std::string> body, http::ServerRequest& req, http::ServerResponse& res) {
    if (!co_await ensure(alias))
      co_return co_await reply(res, 500, R"({"error":"upstream command exited prematurely"})");
    http::ClientRequest r;
    r.method = std::move(method);
    {
      std::lock_guard lock(mu);
      r.url = models[alias]->proxy + path;
    }
    if (auto a = req.headers().get("Authorization")) r.headers.set("Authorization", std::string(*a));
    if (auto t = req.headers().get("Content-Type")) r.headers.set("Content-Type", std::string(*t));
    r.body = std::move(body);
    const auto ex = co_await boost::asio::this_coro::executor;
    auto got = co_await client_on(ex).send(std::move(r));
    if (!got) co_return co_await reply(res, 502, R"({"error":"upstream unreachable"})");
    res.set_status(got->status());
    const auto type = got->headers().get("Content-Type");
    if (type) res.headers().set("Content-Type", std::string(*type));
    // A reply of a declared length keeps it, as a reverse proxy passes it on; the rest is
    // relayed as it comes.
    if (got->headers().contains("Content-Length") && !(type && type->starts_with("text/event-stream"))) {
      auto whole = co_await got->read_all(64 << 20);
      if (!whole) {
        res.close_connection();
        co_return;
      }
      (void)co_await res.write_all(std::move(*whole));
      co_return;
    }
    (void)co_await res.start_stream();
    for (;;) {
      auto chunk = co_await got->next_chunk();
      if (!chunk || !*chunk) break;
      (void)co_await res.write_chunk(**chunk);
    }
    (void)co_await res.finish();
  }
};

// The text after the first "model" key of a body that does not parse, up to its closing quote,
// the way a path lookup that does not check the rest of the document finds it.
std::string lenient_model(std::string_view body) {
  auto at = body.find("\"model\"");
  if (at == std::string_view::npos) return {};
  at = body.find(':', at + 7);
  if (at == std::string_view::npos) return {};
  at = body.find('"', at);
  if (at == std::string_view::npos) return {};
  const auto end = body.find('"', at + 1);
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(at + 1, end - at - 1));
}

rt::Task<void> swap_handler(Swap& swap, http::ServerRequest& req, http::ServerResponse& res) {
  const std::string path(req.path());
  if (modes.contains("foreign")) co_return co_await reply(res, 200, "another program", "text/plain");
  if (modes.contains("foreign_big401")) {
    std::string pad(5000, 'x');
    co_return co_await reply(res, 401, R"({"error":"unauthorized","src":"llama-swap","pad":")" + pad + "\"}");
  }
  if (!swap.key_ok(req))
    co_return co_await reply(res, 401, R"({"error":"unauthorized: invalid API key","src":"llama-swap"})");
  if (req.method() == "GET" && path == "/running") {
    std::string body;
    {
      std::lock_guard lock(swap.mu);
      json::Value list = json::Value::array();
      for (const auto& [alias, m] : swap.models)
        if (m->child) list.push_back(json::Value::object({{"model", alias}, {"state", m->state}}));
      body = json::write_compact(json::Value::object({{"running", list}}));
    }
    co_return co_await reply(res, 200, std::move(body));
  }
  if (req.method() == "GET" && path == "/v1/models") {
    std::string body;
    {
      std::lock_guard lock(swap.mu);
      json::Value list = json::Value::array();
      for (const auto& [alias, m] : swap.models) {
        json::Value e = json::Value::object({{"id", alias}, {"object", "model"}});
        if (modes.contains("tools")) {
          e.set("capabilities", json::Value::object({{"function_calling", true}}));
          e.set("context_length", 8192);
        }
        list.push_back(std::move(e));
      }
      body = json::write_compact(json::Value::object({{"object", "list"}, {"data", list}}));
    }
    co_return co_await reply(res, 200, std::move(body));
  }
  if (req.method() == "GET" && path == "/api/events") {
    auto rx = swap.version.subscribe();
    res.headers().set("Content-Type", "text/event-stream");
    if (!co_await res.start_stream()) co_return;
    for (;;) {
      if (!co_await res.write_chunk("data: " + swap.status_json() + "\n\n")) co_return;
      if (!co_await rx.changed()) co_return;
    }
  }
  if (req.method() == "POST" && path.starts_with("/api/models/unload/")) {
    swap.unload(percent_decode(path.substr(19)));
    co_return co_await reply(res, 200, "OK", "text/plain");
  }
  if (req.method() == "GET" && path.starts_with("/upstream/")) {
    std::string rest = path.substr(10);
    auto slash = rest.find('/');
    std::string alias = percent_decode(rest.substr(0, slash));
    std::string tail = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!swap.has_model(alias)) co_return co_await reply(res, 404, R"({"error":"model not found"})");
    co_return co_await swap.forward(alias, "GET", tail, std::nullopt, req, res);
  }
  // Every other route under /v1 goes to the server of the body's model, as it is.
  if (req.method() == "POST" && path.starts_with("/v1/")) {
    auto body = co_await req.read_all(256 << 20);
    if (!body) co_return co_await reply(res, 400, R"({"error":"unreadable body"})");
    auto parsed = json::parse(*body);
    std::string alias;
    if (parsed) {
      if (auto* m = parsed->find("model")) alias = std::string(m->get_string().value_or(""));
    } else {
      alias = lenient_model(*body);
    }
    if (!swap.has_model(alias)) co_return co_await reply(res, 404, R"({"error":"model not found"})");
    if (auto route = route_of(path); parsed && route && modes.contains("answer")) {
      co_return co_await swap.answer(alias, *route, path, *parsed, res);
    }
    co_return co_await swap.forward(alias, "POST", path, std::move(*body), req, res);
  }
  co_return co_await reply(res, 404, R"({"error":"not found"})");
}

}  // namespace

int run_llama_swap(int argc, char** argv) {
  const auto config = arg_after(argc, argv, "--config");
  const auto listen = arg_after(argc, argv, "--listen");
  if (!config || !listen) {
    say("usage: llama-swap --config P --listen HOST:PORT");
    return 2;
  }
  if (modes.contains("exit_early")) {
    say("llama-swap: starting");
    say("fatal: " + std::string(500, 'x'));
    return 1;
  }
  if (modes.contains("ignore_term")) ::signal(SIGTERM, SIG_IGN);
  if (modes.contains("grandchild")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::ofstream(program_path + ".grandchild") << pid;
  }
  // A proxy slow to start: it runs but listens only once the test has opened its gate, the file
  // named like the program with ".listen" appended.
  if (modes.contains("listen_gate")) {
    std::error_code ec;
    while (!std::filesystem::exists(program_path + ".listen", ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto colon = listen->rfind(':');
  const std::string host = listen->substr(0, colon);
  const int port = std::stoi(listen->substr(colon + 1));

  rt::Runtime runtime(rt::RuntimeOptions{worker_threads(), 8});
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  Swap swap{*config, {}, {}, {}, std::move(tx), std::move(rx), {}};
  http::ClientOptions copts;
  copts.proxies_from_env = false;
  for (const auto& worker : rt::worker_executors(runtime.executor()))
    swap.clients.emplace_back(worker, std::make_shared<http::Client>(worker, rt::Clock::system(), copts));
  if (!swap.load(true)) return 1;
  // llama-swap puts no cap of its own on connections: a benchmark's proxies in front of it keep
  // hundreds open at once.
  http::ServerOptions sopts;
  sopts.loopback_connection_limit = 4096;
  http::Server server(
      runtime.executor(),
      [&](http::ServerRequest& req, http::ServerResponse& res) { return swap_handler(swap, req, res); },
      rt::Clock::system(), sopts);
  if (host != "127.0.0.1" || !server.listen(host, static_cast<std::uint16_t>(port))) {
    say("llama-swap: listen " + *listen + ": bind: address already in use");
    return 1;
  }
  say("llama-swap: listening on " + *listen);
  // Signals are taken from the start to the end, as the real proxy takes them: a stop or a reload
  // while the preloaded models start is acted on once they have, and a stop asked again while the
  // models stop (a killed agent's threads each send their parent-death signal as they end) doesn't
  // cut that short.
  rt::SignalStream signals = modes.contains("ignore_term")
                                 ? rt::SignalStream(runtime.executor(), {SIGHUP, SIGINT})
                                 : rt::SignalStream(runtime.executor(), {SIGHUP, SIGINT, SIGTERM});
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    for (const auto& a : swap.preload) (void)co_await swap.ensure(a);
    for (;;) {
      int s = co_await signals.recv();
      if (s == SIGHUP) {
        swap.load(false);
        continue;
      }
      break;
    }
  }());
  server.stop_listening();
  server.close_connections();
  swap.stop_all();
  say("llama-swap: stopped");
  return 0;
}

}  // namespace fake_engine
