#include "core/engines/llm/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/engines/llm/build_choice.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/engines/llm/model_folder.hpp"
#include "core/engines/llm/model_start.hpp"
#include "core/engines/llm/watch.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"
#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/runtime/time.hpp"
#include "core/state/desired.hpp"
#include "core/state/files.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::engines::llm {

namespace fs = std::filesystem;
namespace desired = state::desired;
namespace rt = vurn_core::runtime;

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm";
constexpr const char* kBackendTarget = "vurn_core::engines::llm::backend";
constexpr const char* kMlxReason = "an MLX model serves only on Apple silicon Macs";
constexpr std::size_t kReadinessBodyLimit = 4096;
constexpr auto kReadinessLimit = std::chrono::seconds(3);
constexpr auto kReadinessPoll = std::chrono::milliseconds(50);
constexpr auto kReadinessRequest = std::chrono::seconds(2);
constexpr auto kStaleWait = std::chrono::seconds(2);
constexpr auto kStalePoll = std::chrono::milliseconds(50);

// The last line of the text that is not blank, trimmed.
std::optional<std::string> last_line(const std::string& text) {
  std::istringstream in(text);
  std::optional<std::string> last;
  for (std::string line; std::getline(in, line);) {
    const auto b = line.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) continue;
    const auto e = line.find_last_not_of(" \t\r\n\f\v");
    last = line.substr(b, e - b + 1);
  }
  return last;
}

// Whether the file at `path` holds `text` already and is owner-only now; false when it holds
// anything else, can't be read, or can't be made owner-only (it is written again then).
bool keep_swap_config(const fs::path& path, const std::string& text) {
  auto on_disk = state::files::read_all(path);
  return on_disk && *on_disk == text && ::chmod(path.c_str(), 0600) == 0;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first `n` characters (UTF-8 sequences kept whole).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

struct Blocking {
  std::size_t ended = 0;
  std::size_t left = 0;
};

// Waits (blocking) up to the stale wait until no process of `program` is left; how many are left.
std::size_t wait_gone(const fs::path& program, rt::Clock& clock) {
  const rt::Instant deadline = clock.now() + kStaleWait;
  for (;;) {
    const std::size_t n = processes_of(program).size();
    if (n == 0 || clock.now() >= deadline) return n;
    clock.block_for(kStalePoll);
  }
}

Capacity default_capacity(const CapacityInput& in) {
  Capacity c;
  c.settings = state::model_settings::load_model_settings(in.root);
  for (const auto* list : {&in.fresh, &in.served})
    for (const auto& p : *list)
      if (std::holds_alternative<desired::Pipeline::LanguageModel>(p.value))
        c.models.push_back({p.pipeline_id(), desired::serving_alias(p), std::nullopt, std::nullopt});
  c.resident_capacity = 1;
  return c;
}

}  // namespace

// --- helpers -------------------------------------------------------------------------------------------

fs::path swap_program(const fs::path& root) { return builds::llm_engine_dir(root) / "llama-swap"; }
fs::path model_server_program(const fs::path& root) { return builds::llama_build_dir(root) / "llama-server"; }

std::vector<pid_t> processes_of(const fs::path& program) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code read_ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", read_ec);
    if (read_ec) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || rt::process_gone(pid)) continue;
    if (exe == program || (!canonical.empty() && exe == canonical)) out.push_back(pid);
  }
  return out;
}

boost::asio::awaitable<void> end_stale_engine_processes(fs::path root, bool was_running, rt::Clock& clock) {
  auto job = [root, was_running, &clock]() {
    Blocking b;
    for (const fs::path& program : {swap_program(root), model_server_program(root)}) {
      if (was_running) (void)wait_gone(program, clock);
      std::size_t ended = 0;
      for (pid_t pid : processes_of(program))
        if (::kill(pid, SIGKILL) == 0) ++ended;
      if (ended) {
        b.ended += ended;
        b.left += wait_gone(program, clock);
      }
    }
    return b;
  };
  Blocking b;
  try {
    b = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return;
  }
  if (b.ended)
    LOG_WARN(kTarget, "ended engine processes an earlier llama-swap or Vurn left running", {"ended", b.ended});
  if (b.left)
    LOG_WARN(kTarget, "engine processes still running after being ended; the engine may find their port or memory taken",
             {"left", b.left});
}

void announce_serving_port(const PipelineRefs& pipelines, std::uint16_t port) {
  std::string names;
  for (const auto* p : pipelines) {
    if (!names.empty()) names += ", ";
    names += desired::serving_alias(*p);
  }
  LOG_INFO(kTarget, "serving " + names + " on port " + std::to_string(port));
}

boost::asio::awaitable<Readiness> check_readiness(http::Client& client, rt::Clock& clock, std::uint16_t port,
                                                  std::string key) {
  const std::string probe = "http://127.0.0.1:" + std::to_string(port) + "/running";
  const rt::Instant deadline = clock.now() + kReadinessLimit;
  for (;;) {
    http::ClientRequest req;
    req.url = probe;
    req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadinessRequest);
    auto answer = co_await client.send(std::move(req));
    if (!answer) {
      if (clock.now() < deadline) {
        co_await rt::sleep_for(clock, kReadinessPoll);
        continue;
      }
      LOG_DEBUG(kBackendTarget, "llama-swap not answering yet", {"port", port});
      co_return Readiness::NotAnswering;
    }
    if (answer->status() != 401) co_return Readiness::AnotherProgram;
    auto body = co_await answer->read_all(kReadinessBodyLimit);
    if (!body) co_return Readiness::AnotherProgram;
    auto parsed = json::parse(*body);
    const json::Value* src = parsed && parsed->is_object() ? parsed->find("src") : nullptr;
    if (!src || !src->is_string() || src->as_string() != "llama-swap") co_return Readiness::AnotherProgram;

    http::ClientRequest keyed;
    keyed.url = probe;
    keyed.headers.set("Authorization", "Bearer " + key);
    keyed.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReadinessRequest);
    auto second = co_await client.send(std::move(keyed));
    if (!second || second->status() < 200 || second->status() > 299) co_return Readiness::AnotherProgram;
    (void)co_await second->read_all(1 << 20);
    co_return Readiness::Ready;
  }
}

namespace {

// Each alias of `proxy_list` with its model file.
std::map<std::string, std::string> held_models(const PipelineRefs& proxy_list) {
  std::map<std::string, std::string> out;
  for (const auto* p : proxy_list) out[desired::serving_alias(*p)] = p->model_name();
  return out;
}

// The ports the configuration on disk names for `aliases`, each one still free unless it is the one
// the model has now; none when one is missing.
std::optional<backend::ModelPorts> ports_on_disk(const fs::path& root, const std::vector<std::string>& aliases,
                                                 const backend::ModelPorts& now) {
  const auto models = config::read_swap_config_models(root);
  if (!models) return std::nullopt;
  backend::ModelPorts out;
  for (const auto& alias : aliases) {
    const json::Value* model = models->find(alias);
    const auto port = model ? config::proxy_port(*model) : std::nullopt;
    if (!port) return std::nullopt;
    const auto it = now.find(alias);
    if ((it == now.end() || it->second != *port) && !backend::port_free(*port)) return std::nullopt;
    out.emplace(alias, *port);
  }
  return out;
}

std::optional<std::pair<backend::ModelPorts, std::string>> configuration_on_disk(
    config::SwapInputs& swap, const std::vector<std::string>& aliases) {
  auto ports = ports_on_disk(swap.root, aliases, swap.model_ports);
  auto start_key = config::start_key_on_disk(swap.root);
  if (!ports || !start_key) return std::nullopt;
  swap.model_ports = *ports;
  swap.start_key = std::move(*start_key);
  auto text = config::build_swap_config(swap);
  if (!text || !keep_swap_config(config::swap_config_path(swap.root), *text)) return std::nullopt;
  return std::pair(std::move(*ports), std::move(*text));
}

}  // namespace

// --- the engine ------------------------------------------------------------------------------------------

LanguageModelEngine::LanguageModelEngine(EventSender events, runtime::Clock& clock, LlmEngineOptions options)
    : clock_(clock), options_(std::move(options)), events_(std::move(events)) {
  if (!options_.engines) options_.engines = std::make_shared<EngineContext>(clock_);
  if (!options_.choose_build) {
    options_.choose_build = [engines = options_.engines](fs::path root, std::shared_ptr<http::Client> client) {
      return choose_engine_build(engines, std::move(root), std::move(client));
    };
  }
  if (!options_.capacity_probe) options_.capacity_probe = default_capacity;
}

LanguageModelEngine::~LanguageModelEngine() {
  if (watcher_) watcher_->abort();
}

bool LanguageModelEngine::is_running() { return sidecar_.child.has_value() && !sidecar::sidecar_exited(sidecar_); }

std::shared_ptr<http::Client> LanguageModelEngine::loopback_client(const boost::asio::any_io_executor& ex) {
  if (!options_.loopback) {
    http::ClientOptions o;
    o.proxies_from_env = false;
    o.accept_connection = facts::far_end_of_own_account;
    options_.loopback = std::make_shared<http::Client>(ex, clock_, o);
  }
  return options_.loopback;
}

EngineHealth LanguageModelEngine::health(const PipelineRefs& pipelines) {
  EngineHealth h;
  h.kind = "llm";
  h.running = is_running();
  for (const auto* p : pipelines) {
    const std::string alias = desired::serving_alias(*p);
    if (auto it = left_out_.find(alias); it != left_out_.end()) {
      h.left_out[alias] = it->second;
      continue;
    }
    // While the proxy runs, only what its configuration holds serves: a model an apply failed to give
    // it is left out with the apply's error.
    if (auto held = held_.find(alias); h.running && (held == held_.end() || held->second != p->model_name())) {
      if (not_given_) h.left_out[alias] = "its engine couldn't take it: " + *not_given_;
      continue;
    }
    h.models.push_back(alias);
    if (auto c = contexts_.find(alias); c != contexts_.end()) h.contexts[alias] = c->second;
    if (auto b = budgets_.find(alias); b != budgets_.end()) h.budgets[alias] = b->second;
  }
  h.build = build_;
  return h;
}

Result<std::string, CoreError> LanguageModelEngine::put_swap_config(config::SwapInputs& swap,
                                                                    const std::vector<std::string>& aliases,
                                                                    bool running, bool& unchanged) {
  const fs::path path = config::swap_config_path(swap.root);
  return options_.engines->write_swap_config(path, [&](std::string& start_key) -> Result<std::string, CoreError> {
    swap.start_key = start_key;
    auto text = config::build_swap_config(swap);
    if (!text) return text;
    unchanged = running && sidecar_.started_with == *text;
    // A file that holds these very bytes already is left as it is (so that a full disk stops
    // nothing that needs no space), only made owner-only.
    if (unchanged || keep_swap_config(path, *text)) return text;
    auto written = write_file_atomic(path, *text, true);
    if (written) return text;
    auto kept = running ? std::nullopt : configuration_on_disk(swap, aliases);
    if (!kept) return fail(written.error());
    model_ports_ = std::move(kept->first);
    options_.engines->publish_model_ports(model_ports_);
    start_key = swap.start_key;
    return std::move(kept->second);
  });
}

EngineJob LanguageModelEngine::apply(PipelineRefs pipelines, fs::path root, std::shared_ptr<http::Client> client) {
  auto applied = co_await apply_pipelines(std::move(pipelines), std::move(root), std::move(client));
  // Why a proxy that runs on lacks what it was to be given, for the models it lacks.
  not_given_ = applied ? std::nullopt : std::optional(applied.error().text());
  co_return applied;
}

EngineJob LanguageModelEngine::apply_pipelines(PipelineRefs pipelines, fs::path root,
                                               std::shared_ptr<http::Client> client) {
  // Nothing to serve: the proxy stops.
  if (pipelines.empty()) {
    if (is_running()) LOG_INFO(kTarget, "nothing left to serve; llama-swap stopped");
    co_await stop();
    co_return Result<void, CoreError>{};
  }
  // Models stored as folders are left out: this platform's server reads only GGUF files.
  PipelineRefs proxy_list;
  std::map<std::string, std::string> left_out;
  for (const auto* p : pipelines) {
    if (desired::is_plain_model_name(p->model_name()) &&
        model_folder::is_model_folder(root / "models" / p->model_name())) {
      left_out[desired::serving_alias(*p)] = kMlxReason;
    } else {
      proxy_list.push_back(p);
    }
  }
  // Nothing left for the proxy: it stops and the engine idles, remembering why each was left out.
  degraded_ = false;
  if (proxy_list.empty()) {
    co_await stop();
    idle_ = true;
    left_out_ = std::move(left_out);
    co_return Result<void, CoreError>{};
  }
  idle_ = false;
  left_out_ = std::move(left_out);

  // The engine build, chosen only when the proxy is not already running one.
  const bool running = is_running();
  if (!running) {
    auto chosen = co_await options_.choose_build(root, client);
    if (!chosen) co_return fail(std::move(chosen).error());
    build_ = std::move(*chosen);
  }

  // What fits in memory side by side, and each model's context, probed off the worker.
  CapacityInput input;
  input.root = root;
  if (!running) input.build_dir = builds::llama_build_dir(root);
  for (const auto* p : proxy_list) (served_set_.contains(p->pipeline_id()) ? input.served : input.fresh).push_back(*p);
  Capacity capacity;
  try {
    capacity = co_await rt::spawn_blocking([probe = options_.capacity_probe, input] { return probe(input); });
  } catch (const std::exception& e) {
    co_return fail(CoreError::other(std::string("resident capacity probe failed: ") + e.what()));
  }

  // When not everything fits, the models already served stay out of the resident set, and each
  // model's context and budget are remembered for the status and the connect engine.
  std::set<std::string> kept_out;
  if (!capacity.all_fit)
    for (const auto* p : proxy_list)
      if (served_set_.contains(p->pipeline_id())) kept_out.insert(desired::serving_alias(*p));
  std::map<std::string, std::uint32_t> contexts_by_pipeline;
  contexts_.clear();
  budgets_.clear();
  for (const auto& m : capacity.models) {
    if (m.context) {
      contexts_by_pipeline[m.pipeline_id] = *m.context;
      contexts_[m.alias] = *m.context;
    }
    if (m.budget) budgets_[m.alias] = *m.budget;
  }

  // One port per model, in pipeline id order, kept across a reload.
  if (!running) model_ports_.clear();
  PipelineRefs by_id = proxy_list;
  std::stable_sort(by_id.begin(), by_id.end(),
                   [](const auto* a, const auto* b) { return a->pipeline_id() < b->pipeline_id(); });
  std::vector<std::string> aliases;
  for (const auto* p : by_id) aliases.push_back(desired::serving_alias(*p));
  auto ports = backend::assign_model_ports(options_.engines->backend(), aliases, model_ports_);
  if (!ports) {
    // No proxy runs, and none can: a request is told why rather than that nothing answered. The
    // next start that finds ports clears it with the backend port's choice.
    if (!running) options_.engines->backend().set_backend_port_note(ports.error().text());
    co_return fail(std::move(ports).error());
  }
  model_ports_ = std::move(*ports);
  options_.engines->publish_model_ports(model_ports_);

  // The proxy's configuration text.
  config::SwapInputs swap{proxy_list,
                          root,
                          capacity.resident_capacity,
                          std::move(kept_out),
                          contexts_by_pipeline,
                          capacity.settings,
                          model_ports_,
                          &gpu_layers_noted_,
                          {}};
  bool unchanged = false;
  auto text = put_swap_config(swap, aliases, running, unchanged);
  if (!text) co_return fail(std::move(text).error());
  // The running proxy already has this configuration: only the contexts are published again.
  if (unchanged) {
    options_.engines->publish_model_contexts(contexts_);
    co_return Result<void, CoreError>{};
  }

  // A running proxy takes the new configuration by a reload when it can...
  if (running && sidecar::reload_sidecar(sidecar_)) {
    sidecar_.started_with = *text;
    held_ = held_models(proxy_list);
    options_.engines->publish_model_contexts(contexts_);
    announce_serving_port(proxy_list, options_.engines->serve_port());
    co_return Result<void, CoreError>{};
  }
  // ... and is restarted otherwise.
  co_return co_await restart(proxy_list, *text, root);
}

boost::asio::awaitable<Result<void, CoreError>> LanguageModelEngine::restart(const PipelineRefs& proxy_list,
                                                                           const std::string& text, const fs::path& root) {
  auto ex = co_await boost::asio::this_coro::executor;
  const bool was_running = is_running();
  co_await sidecar::stop_sidecar(sidecar_, clock_);
  co_await end_stale_engine_processes(root, was_running, clock_);

  EngineContext& engines = *options_.engines;
  std::uint16_t port = 0;
  if (was_running) {
    port = engines.backend().current_backend_port();
  } else {
    auto chosen = backend::choose_backend_port(engines.backend());
    if (!chosen) co_return fail(std::move(chosen).error());
    port = *chosen;
  }
  // A key that may have reached another account's program is not handed on again.
  engines.renew_engine_key_if_exposed();
  auto key = engines.engine_key();
  if (!key) co_return fail(std::move(key).error());

  rt::ChildCommand cmd;
  cmd.program = swap_program(root).string();
  cmd.args = {"--config", config::swap_config_path(root).string(), "--listen", "127.0.0.1:" + std::to_string(port)};
  cmd.env = {{"TESSARYN_ENGINE_KEY", *key}};
  const fs::path log = root / "logs" / "llm.log";
  sidecar::open_sidecar_log(cmd, log, options_.free_space());
  // start_sidecar keeps the child in the sidecar as soon as it is spawned, before any wait.
  auto started = co_await sidecar::start_sidecar(sidecar_, std::move(cmd), clock_);
  if (!started) co_return fail(std::move(started).error());
  // Its children are the model servers whose ends are watched.
  engines.note_engine_proxy(sidecar_.child ? sidecar_.child->pid() : 0);

  const Readiness ready = co_await check_readiness(*loopback_client(ex), clock_, port, *key);
  if (ready == Readiness::NotAnswering && sidecar::sidecar_exited(sidecar_)) {
    auto reason = co_await rt::spawn_blocking([log] { return last_line(read_text(log)); });
    co_return fail(CoreError::other("llama-swap stopped as it started: " +
                                    (reason ? first_chars(*reason, 300) : std::string("see llm.log"))));
  }
  if (ready == Readiness::AnotherProgram) {
    co_await sidecar::stop_sidecar(sidecar_, clock_);
    std::string note = "another program answers on port " + std::to_string(port) +
                       ", where Vurn's model engine should run";
    engines.backend().set_backend_port_note(note);
    co_return fail(CoreError::other(std::move(note)));
  }

  root_ = root;
  if (options_.watch && (!watcher_ || watcher_->is_finished())) {
    watch::WatcherOptions wo;
    wo.engines = options_.engines;
    watcher_ = rt::spawn(ex, watch::start_llama_swap_watcher(root, events_, clock_, wo));
  }
  sidecar_.started_with = text;
  held_ = held_models(proxy_list);
  engines.publish_model_contexts(contexts_);
  announce_serving_port(proxy_list, engines.serve_port());
  co_return Result<void, CoreError>{};
}

std::optional<EngineJob> LanguageModelEngine::fetch_ahead(fs::path root, std::shared_ptr<http::Client> client) {
  if (!sidecar::sidecar_exited(sidecar_)) return std::nullopt;
  return prepare_llm_engine(options_.engines, std::move(root), std::move(client));
}

std::optional<EngineJob> LanguageModelEngine::load_ahead(std::string alias) {
  if (!is_running()) return std::nullopt;
  std::optional<fs::path> log;
  if (root_) log = log_scan::model_log_name(*root_, alias);
  auto job = [](std::optional<fs::path> log, std::string alias, EventSender events,
                std::shared_ptr<http::Client> client, std::shared_ptr<EngineContext> engines,
                rt::Clock* clock) -> EngineJob {
    if (!client) {
      http::ClientOptions o;
      o.proxies_from_env = false;
      o.accept_connection = facts::far_end_of_own_account;
      client = std::make_shared<http::Client>(co_await boost::asio::this_coro::executor, *clock, o);
    }
    // As a request does: the server is started by a request that carries no body and only the
    // start key, and nothing goes to a port where another account's program listens, of which
    // the person is told. Whoever answered, the model is loaded only when its port is its own
    // server's: a program of another account that took the port as the server started is named,
    // and the model isn't shown as loaded.
    const ModelStart started = co_await start_model_server(engines, *client, *clock, alias);
    if (started.another_account) {
      (void)co_await events.send(
          engines::EngineEvent{engines::EngineEvent::ModelFailed{alias, *started.refusal, true}});
      co_return fail(CoreError::other(*started.refusal));
    }
    if (started.error) co_return fail(*started.error);
    if (started.status == 500 && log) {
      auto text = co_await rt::spawn_blocking([p = *log]() -> std::optional<std::string> {
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      });
      if (text)
        if (auto failure = log_scan::classify_port_error(*text)) {
          const bool held = log_scan::another_accounts_port(*failure);
          (void)co_await events.send(
              engines::EngineEvent{engines::EngineEvent::ModelFailed{alias, std::move(*failure), held}});
        }
    }
    co_return Result<void, CoreError>{};
  };
  // The job keeps copies of what it needs and may outlive the call.
  return job(log, std::move(alias), events_, options_.loopback, options_.engines, &clock_);
}

boost::asio::awaitable<void> LanguageModelEngine::stop() {
  const bool was_running = is_running();
  options_.engines->note_engine_proxy(0);
  co_await sidecar::stop_sidecar(sidecar_, clock_);
  if (root_) co_await end_stale_engine_processes(*root_, was_running, clock_);
  if (watcher_) {
    watcher_->abort();
    watcher_.reset();
    // The agent forgets the per-model load states the watcher reported.
    if (events_) (void)co_await events_.send(engines::EngineEvent{engines::EngineEvent::StreamLost{}});
  }
  sidecar_.started_with.reset();
  held_.clear();
  contexts_.clear();
  options_.engines->publish_model_contexts(contexts_);
  budgets_.clear();
  left_out_.clear();
  degraded_ = false;
  idle_ = false;
}

}  // namespace vurn_core::engines::llm
