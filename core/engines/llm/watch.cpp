#include "core/engines/llm/watch.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/version.hpp"
#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "core/store/manifest.hpp"
#include "core/store/markers.hpp"

namespace vurn_core::engines::llm::watch {

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
using engines::EngineEvent;

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm::watch";
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);
constexpr auto kLongestBackOff = std::chrono::seconds(5);

std::optional<EngineModelState> state_of(std::string_view text) {
  if (text == "stopped" || text == "shutdown") return EngineModelState::Stopped;
  if (text == "starting") return EngineModelState::Starting;
  if (text == "ready") return EngineModelState::Ready;
  if (text == "stopping") return EngineModelState::Stopping;
  return std::nullopt;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lossy_utf8(out);
}

std::string trim_end(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string base_url(const EngineContext& engines) {
  return "http://127.0.0.1:" + std::to_string(engines.backend().current_backend_port());
}

enum class RunEnd { Ended, NotReached, ChannelClosed };

struct Connection {
  EngineContext* engines = nullptr;
  fs::path root;
  rt::Sender<EngineEvent>* events = nullptr;
  http::Client* client = nullptr;
  std::string key;
  std::map<std::string, EngineModelState> last_states;
  std::map<std::string, std::uint64_t> log_offsets;
  std::uint64_t proxy_log_size = 0;
  bool switch_done = false;
};

fs::path proxy_log(const fs::path& root) { return root / "logs" / "llm.log"; }

// Whether the build decision lets the GpuBuildFailed event through.
rt::Task<bool> decide_build_switch(Connection& c, const EngineEvent::GpuBuildFailed& e,
                                   const std::map<std::string, std::string>& texts) {
  if (c.switch_done) co_return false;
  auto text = texts.find(e.alias);
  if (text == texts.end()) co_return false;
  auto failure = gpu::classify_gpu_failure(text->second);
  if (!failure) co_return false;
  if (const auto& pin = c.engines->store()->engine_build_pin()) {
    LOG_WARN(kTarget, "the engine's GPU build failed; it's pinned by TESSARYN_ENGINE_BUILD, so it isn't switched",
             {"model", e.alias}, {"error", e.error}, {"build", *pin});
    co_return false;
  }
  enum class Outcome { Recorded, OtherKind, NotSaved };
  struct Decision {
    Outcome outcome = Outcome::NotSaved;
    std::string build;
    std::string save_error;
  };
  auto job = [probe = c.engines->gpu_probe(), root = c.root, kind = failure->kind, error = e.error]() {
    Decision d;
    const fs::path dir = builds::llama_build_dir(root);
    d.build = store::read_artifact_build(dir).value_or("");
    const std::string variant(store::build_variant(d.build));
    const bool of_kind = kind == gpu::GpuFailureKind::Cuda ? variant.starts_with("cuda") : variant == "vulkan";
    if (!of_kind) {
      d.outcome = Outcome::OtherKind;
      return d;
    }
    auto saved = builds::save_unusable_builds(root, variant, store::read_artifact_checksum(dir).value_or(""),
                                              probe->gpu_driver_description(), error);
    if (saved) {
      d.outcome = Outcome::Recorded;
    } else {
      d.save_error = saved.error().text();
    }
    return d;
  };
  Decision d;
  try {
    d = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& ex) {
    d.outcome = Outcome::NotSaved;
    d.save_error = ex.what();
  }
  switch (d.outcome) {
    case Outcome::Recorded:
      LOG_WARN(kTarget, "this engine build can't run on this computer's GPU; restarting the engine with the next one",
               {"model", e.alias}, {"build", d.build}, {"error", e.error});
      c.switch_done = true;
      co_return true;
    case Outcome::OtherKind:
      LOG_WARN(kTarget,
               "the engine failed as a GPU build that can't run here does, but the build in use isn't that kind, so "
               "it isn't switched",
               {"model", e.alias}, {"build", d.build}, {"error", e.error});
      co_return false;
    case Outcome::NotSaved:
      LOG_WARN(kTarget,
               "the engine's GPU build can't run here, but that couldn't be saved; the engine isn't restarted, as it "
               "would start in the same build",
               {"model", e.alias}, {"build", d.build}, {"error", e.error}, {"save_error", d.save_error});
      co_return false;
  }
  co_return false;
}

// False when the channel closed.
rt::Task<bool> handle_batch(Connection& c, const Batch& batch) {
  const fs::path log = proxy_log(c.root);
  struct Gathered {
    std::uint64_t new_log_size = 0;
    std::map<std::string, std::string> texts;
  };
  // 1, 2. The texts of the transitions that matter.
  auto gather = [root = c.root, log, batch, last = c.last_states, offsets = c.log_offsets]() {
    Gathered g;
    g.new_log_size = file_size_or_zero(log);
    for (const auto& [alias, state] : batch) {
      std::optional<EngineModelState> prev;
      if (auto it = last.find(alias); it != last.end()) prev = it->second;
      const bool matters = (prev == EngineModelState::Starting && state == EngineModelState::Stopped) ||
                           (prev != EngineModelState::Ready && state == EngineModelState::Ready) ||
                           (prev == EngineModelState::Ready &&
                            (state == EngineModelState::Stopped || state == EngineModelState::Starting));
      if (!matters) continue;
      const fs::path model_log = log_scan::model_log_name(root, alias);
      if (state == EngineModelState::Ready) {
        g.texts[alias] = read_whole(model_log);
        continue;
      }
      std::string text = read_tail(model_log, 0);
      if (auto off = offsets.find(alias); off != offsets.end()) text += "\n" + read_tail(log, off->second);
      g.texts[alias] = std::move(text);
    }
    return g;
  };
  Gathered g;
  try {
    g = co_await rt::spawn_blocking(std::move(gather));
  } catch (const std::exception&) {
  }
  // 3. Where each model's share of the proxy log starts.
  for (const auto& [alias, state] : batch) {
    auto last = c.last_states.find(alias);
    if (state == EngineModelState::Starting) {
      if (last == c.last_states.end() || last->second != EngineModelState::Starting)
        c.log_offsets[alias] = c.proxy_log_size;
    } else if ((state == EngineModelState::Ready || state == EngineModelState::Stopping) &&
               last == c.last_states.end()) {
      c.log_offsets.try_emplace(alias, c.proxy_log_size);
    }
  }
  c.proxy_log_size = g.new_log_size;
  // 4, 5.
  for (auto& ev : log_scan::scan_model_batch(batch, c.last_states, g.texts)) {
    if (auto* gpu = std::get_if<EngineEvent::GpuBuildFailed>(&ev.kind)) {
      if (!co_await decide_build_switch(c, *gpu, g.texts)) continue;
    }
    if (!co_await c.events->send(std::move(ev))) co_return false;
  }
  // 6. Tool support of the models that became ready.
  std::vector<std::string> ready;
  for (const auto& [alias, state] : batch)
    if (state == EngineModelState::Ready) ready.push_back(alias);
  if (ready.empty()) co_return true;
  http::ClientRequest req;
  req.url = base_url(*c.engines) + "/v1/models";
  req.headers.set("Authorization", "Bearer " + c.key);
  auto answer = co_await c.client->send(std::move(req));
  if (!answer) co_return true;
  auto body = co_await answer->read_all(std::size_t(16) << 20);
  if (!body) co_return true;
  auto tools = parse_model_tools(*body, ready);
  if (!tools) co_return true;
  for (auto& [alias, t] : *tools)
    if (!co_await c.events->send(EngineEvent{EngineEvent::ModelTools{alias, t}})) co_return false;
  co_return true;
}

rt::Task<RunEnd> watch_llama_swap(EngineContext& engines, const fs::path& root, rt::Sender<EngineEvent>& events,
                                  http::Client& client) {
  auto key = engines.engine_key();
  if (!key) {
    LOG_DEBUG(kTarget, "llama-swap's event stream not reached", {"error", key.error()});
    co_return RunEnd::NotReached;
  }
  http::ClientRequest req;
  req.url = base_url(engines) + "/api/events";
  req.headers.set("Authorization", "Bearer " + *key);
  auto answer = co_await client.send(std::move(req));
  if (!answer || (answer->status() >= 400 && answer->status() <= 599)) {
    const std::string why = answer ? "status " + std::to_string(answer->status()) : answer.error().text();
    LOG_DEBUG(kTarget, "llama-swap's event stream not reached", {"error", why});
    co_return RunEnd::NotReached;
  }
  Connection c;
  c.engines = &engines;
  c.root = root;
  c.events = &events;
  c.client = &client;
  c.key = *key;
  c.proxy_log_size = co_await rt::spawn_blocking([p = proxy_log(root)] { return file_size_or_zero(p); });
  LineBuffer lines;
  for (;;) {
    auto chunk = co_await answer->next_chunk();
    if (!chunk || !*chunk) co_return RunEnd::Ended;
    for (const auto& line : lines.push(**chunk)) {
      auto batch = parse_event_line(line);
      if (!batch) continue;
      for (const auto& [alias, state] : *batch)
        if (state != EngineModelState::Ready) engines.note_model_server_down(alias);
      if (!co_await handle_batch(c, *batch)) co_return RunEnd::ChannelClosed;
    }
  }
}

}  // namespace

std::vector<std::string> LineBuffer::push(std::string_view chunk) {
  pending_ += lossy_utf8(chunk);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    out.push_back(pending_.substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
  return out;
}

std::optional<Batch> parse_event_line(std::string_view raw) {
  std::string line = trim_end(std::string(raw));
  std::string_view rest = line;
  if (!rest.starts_with("data:")) return std::nullopt;
  rest.remove_prefix(5);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  auto event = json::parse(rest);
  if (!event || !event->is_object()) return std::nullopt;
  const json::Value* type = event->find("type");
  const json::Value* data = event->find("data");
  if (!type || !type->is_string() || type->as_string() != "modelStatus" || !data || !data->is_string())
    return std::nullopt;
  auto models = json::parse(data->as_string());
  if (!models || !models->is_array()) return std::nullopt;
  Batch batch;
  for (const auto& m : models->elements()) {
    const json::Value* id = m.is_object() ? m.find("id") : nullptr;
    const json::Value* state = m.is_object() ? m.find("state") : nullptr;
    if (!id || !id->is_string() || !state || !state->is_string()) return std::nullopt;
    if (auto s = state_of(state->as_string())) batch.emplace_back(std::string(id->as_string()), *s);
  }
  return batch;
}

std::optional<std::vector<std::pair<std::string, bool>>> parse_model_tools(std::string_view body,
                                                                          const std::vector<std::string>& ready) {
  auto list = json::parse(body);
  if (!list || !list->is_object()) return std::nullopt;
  const json::Value* data = list->find("data");
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& e : data->elements()) {
    const json::Value* id = e.is_object() ? e.find("id") : nullptr;
    if (!id || !id->is_string()) return std::nullopt;
    const std::string alias(id->as_string());
    if (std::find(ready.begin(), ready.end(), alias) == ready.end()) continue;
    const json::Value* caps = e.find("capabilities");
    const json::Value* calling = caps && caps->is_object() ? caps->find("function_calling") : nullptr;
    const json::Value* context = e.find("context_length");
    const bool has_calling = calling && calling->is_bool();
    const bool has_context = context && context->is_number();
    if (!has_calling && !has_context) continue;
    out.emplace_back(alias, has_calling && calling->as_bool());
  }
  return out;
}

std::string read_tail(const fs::path& path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::uint64_t size = file_size_or_zero(path);
  const std::uint64_t from_end = size > kTailBytes ? size - kTailBytes : 0;
  const std::uint64_t start = std::max(std::min(offset, size), from_end);
  in.seekg(static_cast<std::streamoff>(start));
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(kTailBytes, size - start)), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return lossy_utf8(out);
}

rt::Duration next_back_off(rt::Duration current) {
  return std::min<rt::Duration>(current * 2, std::chrono::duration_cast<rt::Duration>(kLongestBackOff));
}

boost::asio::awaitable<void> start_llama_swap_watcher(fs::path root, rt::Sender<EngineEvent> events,
                                                      rt::Clock& clock, WatcherOptions options) {
  // Kept by the task for as long as it runs.
  const std::shared_ptr<EngineContext> held =
      options.engines ? options.engines : std::make_shared<EngineContext>(clock);
  EngineContext& engines = *held;
  http::ClientOptions copts;
  copts.proxies_from_env = false;
  // The event stream is asked for with the engine key: only of this account's listener.
  copts.accept_connection = facts::far_end_of_own_account;
  copts.connect_timeout = std::chrono::milliseconds(0);
  std::unique_ptr<http::Client> client;
  try {
    client = std::make_unique<http::Client>(co_await boost::asio::this_coro::executor, clock, copts);
  } catch (const std::exception&) {
    LOG_WARN(kTarget, "build the llama-swap watcher's HTTP client");
    co_return;
  }
  rt::Duration back_off = kFirstBackOff;
  bool lost_sent = false;
  for (;;) {
    RunEnd end = RunEnd::NotReached;
    if (!engines.backend().read_backend_port_note()) end = co_await watch_llama_swap(engines, root, events, *client);
    // Without the stream, no stop of a model's server is heard.
    engines.note_model_server_down(std::nullopt);
    if (end == RunEnd::ChannelClosed) co_return;
    if (end == RunEnd::Ended) {
      back_off = kFirstBackOff;
      if (!co_await events.send(EngineEvent{EngineEvent::StreamLost{}})) co_return;
      lost_sent = true;
    } else {
      back_off = next_back_off(back_off);
      if (!lost_sent) {
        if (!co_await events.send(EngineEvent{EngineEvent::StreamLost{}})) co_return;
        lost_sent = true;
      }
    }
    co_await rt::sleep_for(clock, back_off);
  }
}

}  // namespace vurn_core::engines::llm::watch
