// Stand-ins for the engine programs, one executable that acts by the name it is run under:
//
//   llama-swap --config P --listen 127.0.0.1:PORT
//       reads the JSON configuration (replacing "${env.NAME}" with the environment's value), wants
//       the first of "apiKeys" as a bearer token (401 {"error":...,"src":"llama-swap"} without it)
//       and serves GET /running, GET /api/events (server-sent "modelStatus" events), GET /v1/models,
//       GET /upstream/<alias>/<path>, POST /api/models/unload/<alias> and every other POST
//       /v1/<route>, which goes as it is to the server of the body's "model" (started from its
//       "cmd", with its "env", on first use, at its "proxy" address). SIGHUP rereads the
//       configuration; SIGTERM stops the models and ends it.
//       As the real one, it finds the model of a body that is not JSON by its "model" member
//       and passes the body on.
//   llama-server --model M --alias A --port P --log-file F ...
//       GET /health, and POST /v1/chat/completions, /v1/responses and /v1/messages, each answered
//       in its own dialect (whole or streamed canned tokens) wanting LLAMA_API_KEY as a bearer
//       token; logs "offloaded 20/33 layers to GPU". --list-devices prints nothing. A body that is
//       not JSON gets 500, and tool schemas its grammar compiler can't take 400, as the real server
//       answers them (tests/support/engine_grammar.hpp).
//   whisper-server --model M --host H --port P ...
//       POST /inference (multipart/form-data with a "file" part) answers {"text":...}.
//
// Test modes come from the file named like the program with ".mode" appended (words separated by
// blanks): slow_listen=MS, exit_early, ignore_term, grandchild, foreign, foreign_big401, tools
// (llama-swap); bind_fail, all_gpu, hold_stream (llama-server: a stream stops after its first
// token and stays open); workers=N (llama-swap and llama-server: N worker threads instead of one)
// and answer (llama-swap: a completion for a model that is running gets the model server's reply
// from llama-swap itself), for a benchmark whose engine must not be what it measures. Every run appends its
// process id and arguments to the program's name with ".runs" appended.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/json/json.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/executors.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/signal.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/watch.hpp"
#include "tests/support/engine_grammar.hpp"

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
namespace http = vurn_core::http;
namespace json = vurn_core::json;

namespace {

std::string program_path;
std::set<std::string> modes;
std::map<std::string, std::string> mode_values;

void read_modes() {
  std::ifstream in(program_path + ".mode");
  for (std::string w; in >> w;) {
    auto eq = w.find('=');
    if (eq == std::string::npos) {
      modes.insert(w);
    } else {
      mode_values[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
}

std::size_t worker_threads() {
  auto it = mode_values.find("workers");
  if (it == mode_values.end()) return 1;
  return std::max<std::size_t>(1, std::strtoul(it->second.c_str(), nullptr, 10));
}

void record_run(int argc, char** argv) {
  std::ofstream out(program_path + ".runs", std::ios::app);
  out << ::getpid();
  for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
  out << '\n';
}

std::optional<std::string> arg_after(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::string(argv[i + 1]);
  return std::nullopt;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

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

rt::Task<void> reply(http::ServerResponse& res, int status, std::string body,
                     std::string type = "application/json") {
  res.set_status(status);
  res.headers().set("Content-Type", std::move(type));
  (void)co_await res.write_all(std::move(body));
}

bool bearer_ok(http::ServerRequest& req, const std::string& key) {
  if (key.empty()) return true;
  auto auth = req.headers().get("Authorization");
  return auth && *auth == "Bearer " + key;
}

// --- llama-server -------------------------------------------------------------------------------

// The routes a model server answers with a completion, each in its own dialect.
enum class Route : std::uint8_t { Chat, Responses, Messages };

std::optional<Route> route_of(std::string_view path) {
  if (path == "/v1/chat/completions") return Route::Chat;
  if (path == "/v1/responses") return Route::Responses;
  if (path == "/v1/messages") return Route::Messages;
  return std::nullopt;
}

// One route's completion: the whole reply, and the streamed events with the stream's end marker.
struct Completion {
  std::string whole;
  std::vector<std::string> events;
  std::string end;
};

// A model server's completions on each route. They depend on the alias only, so they are written
// once.
struct Completions {
  Completion chat, responses, messages;
  const Completion& on(Route route) const {
    if (route == Route::Responses) return responses;
    if (route == Route::Messages) return messages;
    return chat;
  }
};

constexpr std::string_view kReplyText = "Hello from the fake";
constexpr const char* kTokens[] = {"Hello", " from", " the", " fake"};
constexpr std::uint64_t kPromptTokens = 8;

using Members = std::initializer_list<std::pair<std::string_view, json::Value>>;

std::string event(std::string_view name, Members members) {
  return "event: " + std::string(name) + "\ndata: " + json::write_compact(json::Value::object(members)) + "\n\n";
}

Completion chat_completion(const std::string& alias) {
  Completion c;
  json::Value msg = json::Value::object({{"role", "assistant"}, {"content", kReplyText}});
  json::Value choice = json::Value::object({{"index", 0}, {"message", msg}, {"finish_reason", "stop"}});
  c.whole = json::write_compact(json::Value::object({{"id", "chatcmpl-fake"},
                                                     {"object", "chat.completion"},
                                                     {"model", alias},
                                                     {"choices", json::Value::array({choice})}}));
  for (const std::string t : kTokens) {
    json::Value delta = json::Value::object({{"content", t}});
    json::Value token = json::Value::object({{"index", 0}, {"delta", delta}});
    json::Value chunk = json::Value::object(
        {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", alias},
         {"choices", json::Value::array({token})}});
    c.events.push_back("data: " + json::write_compact(chunk) + "\n\n");
  }
  c.end = "data: [DONE]\n\n";
  return c;
}

// The Responses dialect: a response holding one message, and its stream of typed events.
Completion responses_completion(const std::string& alias) {
  auto text_part = [](std::string_view text) {
    return json::Value::object({{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}});
  };
  auto message = [&](std::string_view status, bool filled) {
    return json::Value::object(
        {{"id", "msg_fake"},
         {"type", "message"},
         {"status", status},
         {"role", "assistant"},
         {"content", filled ? json::Value::array({text_part(kReplyText)}) : json::Value::array()}});
  };
  auto response = [&](std::string_view status, bool filled) {
    json::Value r = json::Value::object(
        {{"id", "resp_fake"},
         {"object", "response"},
         {"created_at", 1700000000},
         {"status", status},
         {"model", alias},
         {"output", filled ? json::Value::array({message("completed", true)}) : json::Value::array()}});
    if (filled) {
      r.set("usage", json::Value::object({{"input_tokens", kPromptTokens},
                                          {"output_tokens", std::size(kTokens)},
                                          {"total_tokens", kPromptTokens + std::size(kTokens)}}));
    }
    return r;
  };
  Completion c;
  c.whole = json::write_compact(response("completed", true));
  std::uint64_t n = 0;
  c.events.push_back(event(
      "response.created",
      {{"type", "response.created"}, {"sequence_number", n++}, {"response", response("in_progress", false)}}));
  c.events.push_back(event("response.output_item.added", {{"type", "response.output_item.added"},
                                                          {"sequence_number", n++},
                                                          {"output_index", 0},
                                                          {"item", message("in_progress", false)}}));
  const Members at = {{"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}};
  auto located = [&](std::string_view type, std::string_view member, json::Value value) {
    json::Value v = json::Value::object({{"type", type}, {"sequence_number", n++}});
    for (const auto& [k, m] : at) v.set(k, m);
    v.set(member, std::move(value));
    return "event: " + std::string(type) + "\ndata: " + json::write_compact(v) + "\n\n";
  };
  c.events.push_back(located("response.content_part.added", "part", text_part("")));
  for (const char* t : kTokens) c.events.push_back(located("response.output_text.delta", "delta", t));
  c.events.push_back(located("response.output_text.done", "text", kReplyText));
  c.events.push_back(located("response.content_part.done", "part", text_part(kReplyText)));
  c.events.push_back(event("response.output_item.done", {{"type", "response.output_item.done"},
                                                         {"sequence_number", n++},
                                                         {"output_index", 0},
                                                         {"item", message("completed", true)}}));
  c.events.push_back(event(
      "response.completed",
      {{"type", "response.completed"}, {"sequence_number", n++}, {"response", response("completed", true)}}));
  return c;
}

// The Anthropic Messages dialect: a message of one text block, and its stream of events.
Completion messages_completion(const std::string& alias) {
  auto message = [&](bool filled) {
    return json::Value::object(
        {{"id", "msg_fake"},
         {"type", "message"},
         {"role", "assistant"},
         {"model", alias},
         {"content", filled ? json::Value::array({json::Value::object({{"type", "text"}, {"text", kReplyText}})})
                            : json::Value::array()},
         {"stop_reason", filled ? json::Value("end_turn") : json::Value()},
         {"stop_sequence", json::Value()},
         {"usage", json::Value::object(
                       {{"input_tokens", kPromptTokens}, {"output_tokens", filled ? std::size(kTokens) : 0}})}});
  };
  Completion c;
  c.whole = json::write_compact(message(true));
  c.events.push_back(event("message_start", {{"type", "message_start"}, {"message", message(false)}}));
  c.events.push_back(
      event("content_block_start", {{"type", "content_block_start"},
                                    {"index", 0},
                                    {"content_block", json::Value::object({{"type", "text"}, {"text", ""}})}}));
  for (const char* t : kTokens) {
    c.events.push_back(
        event("content_block_delta", {{"type", "content_block_delta"},
                                      {"index", 0},
                                      {"delta", json::Value::object({{"type", "text_delta"}, {"text", t}})}}));
  }
  c.events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  c.events.push_back(
      event("message_delta",
            {{"type", "message_delta"},
             {"delta", json::Value::object({{"stop_reason", "end_turn"}, {"stop_sequence", json::Value()}})},
             {"usage", json::Value::object({{"output_tokens", std::size(kTokens)}})}}));
  c.events.push_back(event("message_stop", {{"type", "message_stop"}}));
  return c;
}

Completions completions_of(const std::string& alias) {
  return Completions{chat_completion(alias), responses_completion(alias), messages_completion(alias)};
}

// Writes the completion asked for: whole, or streamed with its end marker.
rt::Task<void> write_completion(http::ServerResponse& res, const Completion& c, bool stream) {
  if (!stream) co_return co_await reply(res, 200, c.whole);
  res.headers().set("Content-Type", "text/event-stream");
  (void)co_await res.start_stream();
  for (const auto& event : c.events) {
    (void)co_await res.write_chunk(event);
    if (modes.contains("hold_stream")) {
      co_await rt::sleep_for(rt::Clock::system(), std::chrono::hours(1));
      co_return;
    }
  }
  if (!c.end.empty()) (void)co_await res.write_chunk(c.end);
  (void)co_await res.finish();
}

bool asks_for_stream(const json::Value& body) {
  const json::Value* s = body.find("stream");
  return s != nullptr && s->is_bool() && s->as_bool();
}

// A model server's answer to a completion request on `path`, as the real one answers it: 500 to a
// body that is not JSON, 400 to tool schemas its grammar compiler refuses, else the completion in
// the route's dialect.
rt::Task<void> answer_completion(http::ServerResponse& res, const Completions& completions, Route route,
                                 std::string_view path, const json::Value* parsed) {
  if (parsed == nullptr) {
    co_return co_await reply(res, 500,
                             R"({"error":{"code":500,"message":"[json.exception.parse_error.101] parse error",)"
                             R"("type":"server_error"}})");
  }
  if (vurn_test::engine_refuses_tools(path, *parsed))
    co_return co_await reply(res, 400, std::string(vurn_test::kGrammarRefusal));
  co_return co_await write_completion(res, completions.on(route), asks_for_stream(*parsed));
}

int run_llama_server(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--list-devices") return 0;
  const std::string alias = arg_after(argc, argv, "--alias").value_or("model");
  const int port = std::stoi(arg_after(argc, argv, "--port").value_or("0"));
  const auto log_file = arg_after(argc, argv, "--log-file");
  const char* key_env = std::getenv("LLAMA_API_KEY");
  const std::string key = key_env ? key_env : "";
  auto log = [&](const std::string& line) {
    say(line);
    if (log_file) std::ofstream(*log_file, std::ios::app) << line << '\n';
  };
  if (modes.contains("bind_fail")) {
    log("0.01.000.000 E main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + std::to_string(port));
    return 1;
  }
  log("0.00.100.000 I load_tensors: offloaded " + std::string(modes.contains("all_gpu") ? "33" : "20") +
      "/33 layers to GPU");

  const Completions completions = completions_of(alias);
  rt::Runtime runtime(rt::RuntimeOptions{worker_threads(), 4});
  auto handler = [&](http::ServerRequest& req, http::ServerResponse& res) -> rt::Task<void> {
    if (req.path() == "/health") co_return co_await reply(res, 200, R"({"status":"ok"})");
    if (!bearer_ok(req, key)) co_return co_await reply(res, 401, R"({"error":{"message":"Invalid API Key"}})");
    if (auto route = route_of(req.path()); route && req.method() == "POST") {
      // As the real ones, the engines take bodies as large as the agent forwards.
      auto body = co_await req.read_all(256 << 20);
      auto parsed = json::parse(body ? *body : "");
      co_return co_await answer_completion(res, completions, *route, req.path(), parsed ? &*parsed : nullptr);
    }
    co_return co_await reply(res, 404, R"({"error":"not found"})");
  };
  http::Server server(runtime.executor(), handler, rt::Clock::system());
  auto bound = server.listen("127.0.0.1", static_cast<std::uint16_t>(port));
  if (!bound) {
    log("0.01.000.000 E main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + std::to_string(port));
    return 1;
  }
  log("0.00.200.000 I main: server is listening on http://127.0.0.1:" + std::to_string(port));
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    rt::SignalStream signals(co_await boost::asio::this_coro::executor, {SIGTERM, SIGINT});
    (void)co_await signals.recv();
  }());
  return 0;
}

// --- whisper-server -----------------------------------------------------------------------------

int run_whisper_server(int argc, char** argv) {
  const std::string host = arg_after(argc, argv, "--host").value_or("127.0.0.1");
  const int port = std::stoi(arg_after(argc, argv, "--port").value_or("8003"));
  rt::Runtime runtime(rt::RuntimeOptions{1, 4});
  auto handler = [&](http::ServerRequest& req, http::ServerResponse& res) -> rt::Task<void> {
    if (req.method() == "POST" && req.path() == "/inference") {
      auto type = req.headers().get("Content-Type");
      auto body = co_await req.read_all(64 << 20);
      if (!type || type->find("multipart/form-data") == std::string_view::npos || type->find("boundary=") ==
                                                                                      std::string_view::npos)
        co_return co_await reply(res, 400, R"({"error":"expected multipart/form-data"})");
      if (!body || body->find("name=\"file\"") == std::string::npos)
        co_return co_await reply(res, 400, R"({"error":"no file part"})");
      co_return co_await reply(res, 200, R"({"text":" Hello from the fake whisper-server."})");
    }
    co_return co_await reply(res, 404, R"({"error":"not found"})");
  };
  http::Server server(runtime.executor(), handler, rt::Clock::system());
  if (host != "127.0.0.1" || !server.listen(host, static_cast<std::uint16_t>(port))) {
    say("error: couldn't bind to " + host + ":" + std::to_string(port));
    return 1;
  }
  say("whisper server listening at http://" + host + ":" + std::to_string(port));
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    rt::SignalStream signals(co_await boost::asio::this_coro::executor, {SIGTERM, SIGINT});
    (void)co_await signals.recv();
  }());
  return 0;
}

// --- llama-swap ---------------------------------------------------------------------------------

struct Model {
  std::string cmd;
  std::string proxy;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<rt::Child> child;
  std::string state = "stopped";
};

struct Swap {
  std::string config_path;
  std::string key;
  std::map<std::string, std::unique_ptr<Model>> models;
  std::vector<std::string> preload;
  rt::WatchSender<std::uint64_t> version;
  rt::WatchReceiver<std::uint64_t> keep;
  // One client per worker: a client drives its transfers on one strand.
  std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<http::Client>>> clients;
  std::uint64_t n = 0;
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
    return bearer_ok(req, key);
  }

  bool has_model(const std::string& alias) const {
    std::lock_guard lock(mu);
    return models.contains(alias);
  }

  std::string status_json() const {
    std::lock_guard lock(mu);
    json::Value list = json::Value::array();
    for (const auto& [alias, m] : models) list.push_back(json::Value::object({{"id", alias}, {"state", m->state}}));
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
    key.clear();
    if (auto* keys = parsed->find("apiKeys"); keys && keys->is_array() && keys->size() > 0)
      key = expand(keys->elements()[0].get_string().value_or(""));
    std::map<std::string, std::unique_ptr<Model>> next;
    if (auto* ms = parsed->find("models"); ms && ms->is_object()) {
      for (const auto& m : ms->members()) {
        auto model = std::make_unique<Model>();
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
    preload.clear();
    if (auto* p = parsed->pointer("/hooks/on_startup/preload"); p && p->is_array())
      for (const auto& a : p->elements()) preload.emplace_back(a.get_string().value_or(""));
    // Models whose command stayed keep running.
    for (auto& [alias, m] : models) {
      auto it = next.find(alias);
      if (it != next.end() && it->second->cmd == m->cmd && it->second->env == m->env) {
        it->second->child = std::move(m->child);
        it->second->state = m->state;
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
    Model* m = nullptr;
    std::string health;
    {
      std::lock_guard lock(mu);
      auto it = models.find(alias);
      if (it == models.end()) co_return false;
      m = it->second.get();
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
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (m->child->try_wait().value_or(std::nullopt)) {
          say("llama-swap: model " + alias + " stopped while starting");
          m->child.reset();
          m->state = "stopped";
          changed();
          co_return false;
        }
      }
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
    if (!co_await ensure(alias)) co_return co_await reply(res, 500, R"({"error":"upstream command exited prematurely"})");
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
  rt::Task<void> forward(const std::string& alias, std::string method, std::string path, std::optional<std::string> body,
                         http::ServerRequest& req, http::ServerResponse& res) {
    if (!co_await ensure(alias)) co_return co_await reply(res, 500, R"({"error":"upstream command exited prematurely"})");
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
  if (auto slow = mode_values.find("slow_listen"); slow != mode_values.end())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(slow->second)));

  auto colon = listen->rfind(':');
  const std::string host = listen->substr(0, colon);
  const int port = std::stoi(listen->substr(colon + 1));

  rt::Runtime runtime(rt::RuntimeOptions{worker_threads(), 8});
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  Swap swap{*config, "", {}, {}, std::move(tx), std::move(rx), {}};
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
  rt::block_on(runtime, [&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& a : swap.preload) (void)co_await swap.ensure(a);
    rt::SignalStream signals = modes.contains("ignore_term") ? rt::SignalStream(ex, {SIGHUP, SIGINT})
                                                             : rt::SignalStream(ex, {SIGHUP, SIGINT, SIGTERM});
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

}  // namespace

int main(int argc, char** argv) {
  program_path = argv[0];
  std::error_code ec;
  fs::path abs = fs::absolute(program_path, ec);
  if (!ec) program_path = abs.string();
  read_modes();
  record_run(argc, argv);
  const std::string name = fs::path(program_path).filename().string();
  if (name == "llama-swap") return run_llama_swap(argc, argv);
  if (name == "llama-server") return run_llama_server(argc, argv);
  if (name == "whisper-server") return run_whisper_server(argc, argv);
  std::cerr << "fake engine: unknown program name " << name << "\n";
  return 2;
}
