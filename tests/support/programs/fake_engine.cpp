// Stand-ins for the engine programs, one executable that acts by the name it is run under:
//
//   llama-swap --config P --listen 127.0.0.1:PORT
//       reads the JSON configuration (replacing "${env.NAME}" with the environment's value), wants
//       one of "apiKeys" as a bearer token (401 {"error":...,"src":"llama-swap"} without it)
//       and serves GET /running, GET /api/events (server-sent "modelStatus" events), GET /v1/models,
//       GET /upstream/<alias>/<path>, POST /api/models/unload/<alias> and every other POST
//       /v1/<route>, which goes as it is to the server of the body's "model" (started from its
//       "cmd", with its "env", on first use, at its "proxy" address). SIGHUP rereads the
//       configuration; SIGTERM stops the models and ends it.
//       As the real one, it finds the model of a body that is not JSON by its "model" member
//       and passes the body on.
//   llama-server --model M --alias A [--port P] --log-file F ...
//       The port from --port, else from LLAMA_ARG_PORT in its environment, as the real one reads it.
//       GET /health, and POST /v1/chat/completions, /v1/responses and /v1/messages, each answered
//       in its own dialect (whole or streamed canned tokens) wanting LLAMA_API_KEY as a bearer
//       token; logs "offloaded 20/33 layers to GPU". --list-devices prints nothing. A body that is
//       not JSON gets 500, and tool or reply schemas its grammar compiler can't take 400, as the real server
//       answers them (tests/support/engine_grammar.hpp).
//   whisper-server --model M --host H --port P ...
//       POST /inference (multipart/form-data with a "file" part) answers {"text":...}.
//
// Test modes come from the file named like the program with ".mode" appended (words separated by
// blanks): listen_gate (listens only once the file named like the program with ".listen" appended
// exists), exit_early, ignore_term, grandchild, foreign, foreign_big401, tools (llama-swap);
// bind_fail, all_gpu, hold_stream (llama-server: a stream stops after its first token and stays
// open), gate_stream (llama-server: a stream waits after its first event until the file named like
// the program with ".go" appended exists), bind_after_ms=N and bind_gate=PATH (llama-server: binds
// N ms after its exec, and once PATH holds a line with its process id); workers=N (llama-swap and
// llama-server: N worker threads instead of one) and answer (llama-swap: a completion for a model
// that is running gets the model server's reply from llama-swap itself), for a benchmark whose
// engine must not be what it measures. Every run appends its process id and arguments to the
// program's name with ".runs" appended.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/http/server.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/signal.hpp"
#include "tests/support/programs/fake_engine.hpp"

namespace fs = std::filesystem;

namespace fake_engine {

std::string program_path;
std::set<std::string> modes;
std::map<std::string, std::string> mode_values;

std::size_t worker_threads() {
  auto it = mode_values.find("workers");
  if (it == mode_values.end()) return 1;
  return std::max<std::size_t>(1, std::strtoul(it->second.c_str(), nullptr, 10));
}

std::optional<std::string> arg_after(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::string(argv[i + 1]);
  return std::nullopt;
}

void say(const std::string& line) {
  std::cout << line << std::endl;
}

rt::Task<void> reply(http::ServerResponse& res, int status, std::string body, std::string type) {
  res.set_status(status);
  res.headers().set("Content-Type", std::move(type));
  (void)co_await res.write_all(std::move(body));
}

bool bearer_ok(http::ServerRequest& req, const std::string& key) {
  if (key.empty()) return true;
  auto auth = req.headers().get("Authorization");
  return auth && *auth == "Bearer " + key;
}

namespace {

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

void record_run(int argc, char** argv) {
  std::ofstream out(program_path + ".runs", std::ios::app);
  out << ::getpid();
  for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
  out << '\n';
}

// --- llama-server -------------------------------------------------------------------------------

// A server slow to bind, as one on a loaded machine or with a slow GPU start: with bind_after_ms=N
// it binds N ms after its exec, and with bind_gate=PATH not before PATH holds a line with its
// process id (which a test's racer writes once it has acted on this start).
void wait_before_bind() {
  if (auto it = mode_values.find("bind_after_ms"); it != mode_values.end())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(it->second.c_str(), nullptr, 10)));
  auto gate = mode_values.find("bind_gate");
  if (gate == mode_values.end()) return;
  const std::string mine = std::to_string(::getpid());
  for (;;) {
    std::ifstream in(gate->second);
    for (std::string line; std::getline(in, line);)
      if (line == mine) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int run_llama_server(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--list-devices") return 0;
  const std::string alias = arg_after(argc, argv, "--alias").value_or("model");
  const char* port_env = std::getenv("LLAMA_ARG_PORT");
  const int port = std::stoi(arg_after(argc, argv, "--port").value_or(port_env ? port_env : "0"));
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
  wait_before_bind();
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

// The program its name says.
int run_as_named(int argc, char** argv) {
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

}  // namespace

}  // namespace fake_engine

int main(int argc, char** argv) { return fake_engine::run_as_named(argc, argv); }
