#pragma once

// The language-model engine: the model-swapping proxy llama-swap in front of one llama-server per
// model, run as the sidecar "llm". apply writes the proxy's configuration and then leaves a
// running proxy alone (unchanged text), reloads it with SIGHUP (changed text) or starts it afresh
// and waits up to 3 s for it to answer; stop ends it with everything it started. Both clean up
// engine processes an earlier proxy or agent left behind. The engine key the proxy demands, the
// port it runs on and the context sizes it serves with are kept in the agent's engine context.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engines/context.hpp"
#include "core/engines/engine_event.hpp"
#include "core/engines/engine_set.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/config.hpp"
#include "core/engines/llm/model_start.hpp"
#include "core/engines/sidecar.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::engines::llm {

using EventSender = runtime::Sender<engines::EngineEvent>;

// --- the capacity probe ------------------------------------------------------------------------------

struct CapacityInput {
  std::filesystem::path root;
  std::optional<std::filesystem::path> build_dir;       // only when the proxy does not run
  std::vector<state::desired::Pipeline> fresh;          // to be served anew
  std::vector<state::desired::Pipeline> served;         // already served by the running engine
};

struct CapacityModel {
  std::string pipeline_id;
  std::string alias;
  std::optional<std::uint32_t> context;
  std::optional<std::uint64_t> budget;
};

struct Capacity {
  state::model_settings::ModelSettingsMap settings;
  std::vector<CapacityModel> models;
  std::uint32_t resident_capacity = 0;
  bool all_fit = false;
};

// Measures the models and works out how many fit at once; blocks (run on the blocking pool).
using CapacityProbe = std::function<Capacity(const CapacityInput&)>;

// --- the engine ----------------------------------------------------------------------------------------

// The engine build choice: the installed build's name (none when unknown), or the error.
using ChooseBuild = std::function<boost::asio::awaitable<Result<std::optional<std::string>, CoreError>>(
    std::filesystem::path root, std::shared_ptr<http::Client> client)>;

struct LlmEngineOptions {
  // The agent's engine context; one of the engine's own on the engine's clock when null.
  std::shared_ptr<EngineContext> engines;
  std::function<std::optional<std::uint64_t>()> free_space = [] { return std::optional<std::uint64_t>(); };
  ChooseBuild choose_build;        // choose_engine_build with the engine context when empty
  CapacityProbe capacity_probe;    // every model at its own context, one resident, when empty
  std::shared_ptr<http::Client> loopback;  // made on the engine's executor when null
  bool watch = true;               // start the proxy watcher after a start
};

// engines/llm/llama-swap and engines/llm/llama/llama-server under the data root.
std::filesystem::path swap_program(const std::filesystem::path& root);
std::filesystem::path model_server_program(const std::filesystem::path& root);

enum class Readiness { Ready, NotAnswering, AnotherProgram };

// Asks GET /running on the port until the proxy answers: first without credentials (the proxy
// refuses with 401 and {"src":"llama-swap"}), then with the key; a 50 ms wait between attempts, no
// new attempt after 3 s, 2 s for each request.
boost::asio::awaitable<Readiness> check_readiness(http::Client& client, runtime::Clock& clock, std::uint16_t port,
                                                  std::string key);

// Ends with SIGKILL every process whose program is the proxy's or the model server's under `root`;
// after a running proxy, first waits up to 2 s for them to go by themselves.
boost::asio::awaitable<void> end_stale_engine_processes(std::filesystem::path root, bool was_running,
                                                        runtime::Clock& clock);

// The processes whose executable is `program` (as built, or in its canonical form).
std::vector<pid_t> processes_of(const std::filesystem::path& program);

// "serving a, b on port 8100", with the serving proxy's `port`.
void announce_serving_port(const PipelineRefs& pipelines, std::uint16_t port);

class LanguageModelEngine final : public Engine {
 public:
  // Every wait of the engine (start, readiness, stop, the watcher's back-off) reads `clock`.
  LanguageModelEngine(EventSender events, runtime::Clock& clock, LlmEngineOptions options = {});
  ~LanguageModelEngine() override;

  const char* name() const override { return "llm"; }
  bool serves(std::string_view kind) const override { return language_model_engine_serves(kind); }
  EngineJob apply(PipelineRefs pipelines, std::filesystem::path root, std::shared_ptr<http::Client> client) override;
  std::optional<EngineJob> fetch_ahead(std::filesystem::path root, std::shared_ptr<http::Client> client) override;
  std::optional<EngineJob> load_ahead(std::string alias) override;
  void set_served_pipelines(std::set<std::string> pipeline_ids) override { served_set_ = std::move(pipeline_ids); }
  EngineHealth health(const PipelineRefs& pipelines) override;
  bool is_running() override;
  bool is_idle() override { return idle_; }
  bool is_degraded() override { return degraded_ && is_running(); }
  boost::asio::awaitable<void> stop() override;

 private:
  // The proxy's configuration for `swap`, built with the start key and kept or written (owner-only)
  // under the configuration's lock; `unchanged` when the running proxy has it already. A fresh
  // start that can't write (a full disk) takes the configuration on disk when it is what these
  // models give on the ports it names, each still free, with its start key.
  Result<std::string, CoreError> put_swap_config(config::SwapInputs& swap, const std::vector<std::string>& aliases,
                                                 bool running, bool& unchanged);
  EngineJob apply_pipelines(PipelineRefs pipelines, std::filesystem::path root,
                            std::shared_ptr<http::Client> client);
  boost::asio::awaitable<Result<void, CoreError>> restart(const PipelineRefs& proxy_list, const std::string& text,
                                                          const std::filesystem::path& root);
  std::shared_ptr<http::Client> loopback_client(const boost::asio::any_io_executor& ex);

  runtime::Clock& clock_;
  LlmEngineOptions options_;
  sidecar::Sidecar sidecar_{"llm"};
  std::optional<std::filesystem::path> root_;
  std::optional<std::string> build_;
  EventSender events_;
  std::set<std::string> served_set_;
  std::map<std::string, std::uint32_t> contexts_;
  std::map<std::string, std::uint64_t> budgets_;
  std::optional<runtime::JoinHandle<void>> watcher_;
  std::map<std::string, std::string> left_out_;
  // What the running proxy was started or reloaded with: each alias and its model file.
  std::map<std::string, std::string> held_;
  std::optional<std::string> not_given_;  // the error of the last apply, when it failed
  backend::ModelPorts model_ports_;
  bool degraded_ = false;
  bool idle_ = false;
  bool gpu_layers_noted_ = false;
};

}  // namespace vurn_core::engines::llm
