#pragma once

// The engine programs' stand-in's shared parts: its test modes, the helpers each program's
// handler uses, and the canned completions the model server (and llama-swap's `answer` mode)
// replies with.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/server.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"

namespace fake_engine {

namespace rt = vurn_core::runtime;
namespace http = vurn_core::http;
namespace json = vurn_core::json;

// The program's own path, and the test modes read from the file named like it with ".mode".
extern std::string program_path;
extern std::set<std::string> modes;
extern std::map<std::string, std::string> mode_values;

// The `workers` mode's thread count (1 unless set).
std::size_t worker_threads();
std::optional<std::string> arg_after(int argc, char** argv, std::string_view name);
// One line on standard output.
void say(const std::string& line);
rt::Task<void> reply(http::ServerResponse& res, int status, std::string body,
                     std::string type = "application/json");
// No key wanted, or the request carries it as a bearer token.
bool bearer_ok(http::ServerRequest& req, const std::string& key);

// The routes a model server answers with a completion, each in its own dialect.
enum class Route : std::uint8_t { Chat, Responses, Messages };

// The completion route of a path; none for any other.
std::optional<Route> route_of(std::string_view path);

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

Completions completions_of(const std::string& alias);

// A model server's answer to a completion request on `path`, as the real one answers it: 500 to a
// body that is not JSON, 400 to tool schemas its grammar compiler refuses, else the completion in
// the route's dialect.
rt::Task<void> answer_completion(http::ServerResponse& res, const Completions& completions, Route route,
                                 std::string_view path, const json::Value* parsed);

// llama-swap: the models of its configuration, each started on first use, and its routes.
int run_llama_swap(int argc, char** argv);

}  // namespace fake_engine
