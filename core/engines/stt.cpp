#include "core/engines/stt.hpp"

#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/state/desired.hpp"
#include "core/store/archive.hpp"
#include "core/store/claim.hpp"
#include "core/store/install.hpp"

namespace vurn_core::engines::stt {

namespace fs = std::filesystem;
namespace desired = state::desired;

namespace {

constexpr const char* kTarget = "vurn_core::engines::stt";

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

EngineJob fetch_from_store(std::shared_ptr<store::StoreContext> store, fs::path dir,
                           std::shared_ptr<http::Client> client) {
  co_return co_await store::install_engine_build(std::move(store), std::move(client), "engines", "whisper-cpp",
                                                 std::move(dir), std::nullopt, store::extract_all_flat);
}

}  // namespace

fs::path whisper_server_program(const fs::path& root) { return store::speech_engine_dir(root) / "whisper-server"; }

const desired::Pipeline* chosen_transcriber(const PipelineRefs& pipelines) {
  const desired::Pipeline* best = nullptr;
  for (const auto* p : pipelines) {
    if (p->kind() != desired::PipelineKind::AudioTranscriber) continue;
    if (!best || p->pipeline_id() < best->pipeline_id()) best = p;
  }
  return best;
}

std::uint16_t transcriber_port(const desired::Pipeline& pipeline, std::uint16_t default_port) {
  if (auto port = desired::pipeline_port(pipeline, desired::ServingPorts{0, default_port})) return *port;
  return default_port;
}

std::vector<std::string> whisper_server_args(const desired::Pipeline& pipeline, const fs::path& root,
                                             std::uint16_t default_port) {
  std::vector<std::string> args = {"--model", (root / "models" / pipeline.model_name()).string(),
                                   "--host",  "127.0.0.1",
                                   "--port",  std::to_string(transcriber_port(pipeline, default_port))};
  if (const auto* t = std::get_if<desired::Pipeline::AudioTranscriber>(&pipeline.value)) {
    if (t->engine.language) args.insert(args.end(), {"--language", *t->engine.language});
    if (t->engine.n_threads) args.insert(args.end(), {"--threads", std::to_string(*t->engine.n_threads)});
    if (t->engine.beam_size) args.insert(args.end(), {"--beam-size", std::to_string(*t->engine.beam_size)});
  }
  return args;
}

SpeechEngine::SpeechEngine(runtime::Clock& clock, SpeechEngineOptions options)
    : clock_(clock), options_(std::move(options)) {
  if (!options_.store) options_.store = std::make_shared<store::StoreContext>(clock_);
  if (!options_.fetch_build) {
    options_.fetch_build = [store = options_.store](fs::path dir, std::shared_ptr<http::Client> client) {
      return fetch_from_store(store, std::move(dir), std::move(client));
    };
  }
}

bool SpeechEngine::is_running() { return sidecar_.child.has_value() && !sidecar::sidecar_exited(sidecar_); }

EngineHealth SpeechEngine::health(const PipelineRefs& pipelines) {
  EngineHealth h;
  h.kind = "stt";
  h.running = is_running();
  // While the server runs, the transcriber serves only when the server runs its model.
  const auto* p = chosen_transcriber(pipelines);
  if (p && (!h.running || model_ == p->model_name())) h.models.push_back(desired::serving_alias(*p));
  return h;
}

EngineJob SpeechEngine::apply(PipelineRefs pipelines, fs::path root, std::shared_ptr<http::Client> client) {
  const desired::Pipeline* chosen = chosen_transcriber(pipelines);
  if (!chosen) {
    if (is_running()) LOG_INFO(kTarget, "nothing left to transcribe; whisper-server stopped");
    co_await stop();
    co_return Result<void, CoreError>{};
  }
  const std::string serving = desired::serving_alias(*chosen);
  if (pipelines.size() > 1 && !warned_) {
    warned_ = true;
    LOG_WARN(kTarget, "whisper-server serves one speech-to-text model at a time; the others don't serve",
             {"requested", pipelines.size()}, {"serving", serving});
  }
  // The model name becomes a path under models/: only one plain file name may.
  if (!desired::is_plain_model_name(chosen->model_name()))
    co_return fail(CoreError::other("the model file " + chosen->model_name() + " is not a plain file name"));

  if (!is_running()) {
    auto fetched = co_await options_.fetch_build(store::speech_engine_dir(root), client);
    if (!fetched) co_return fail(std::move(fetched).error());
  }
  const std::vector<std::string> args = whisper_server_args(*chosen, root, options_.default_port);
  const std::string text = joined(args);
  if (is_running() && sidecar_.started_with == text) co_return Result<void, CoreError>{};

  const std::uint16_t port = transcriber_port(*chosen, options_.default_port);
  if (!is_running()) {
    auto free = facts::check_port_free("whisper-server", port);
    if (!free) co_return fail(std::move(free).error());
  }
  runtime::ChildCommand cmd;
  cmd.program = whisper_server_program(root).string();
  cmd.args = args;
  cmd.env = {{"LD_LIBRARY_PATH", store::speech_engine_dir(root).string()}};
  sidecar::open_sidecar_log(cmd, root / "logs" / "stt.log", options_.free_space());
  auto started = co_await sidecar::start_sidecar(sidecar_, std::move(cmd), clock_);
  if (!started) co_return fail(std::move(started).error());
  sidecar_.started_with = text;
  model_ = chosen->model_name();
  LOG_INFO(kTarget, "serving " + serving + " (stt) on port " + std::to_string(port));
  co_return Result<void, CoreError>{};
}

boost::asio::awaitable<void> SpeechEngine::stop() {
  co_await sidecar::stop_sidecar(sidecar_, clock_);
  sidecar_.started_with.reset();
  model_.reset();
}

}  // namespace vurn_core::engines::stt
