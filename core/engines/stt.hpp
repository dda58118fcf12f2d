#pragma once

// The speech-to-text engine: one whisper-server on 127.0.0.1 serving one transcriber pipeline
// (the one with the smallest pipeline id), run as the sidecar "stt". There is no readiness check:
// apply returns once the server has been spawned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engines/engine_set.hpp"
#include "core/engines/sidecar.hpp"
#include "core/facts/facts.hpp"
#include "core/store/context.hpp"

namespace vurn_core::engines::stt {

// Makes the engine build present in the folder (the artifact store's "whisper-cpp").
using FetchBuild = std::function<EngineJob(std::filesystem::path dir, std::shared_ptr<http::Client> client)>;

struct SpeechEngineOptions {
  // The last free-space reading of the data directory's file system; none before the first.
  std::function<std::optional<std::uint64_t>()> free_space = [] { return std::optional<std::uint64_t>(); };
  FetchBuild fetch_build;  // the artifact store's install (through `store`) when empty
  // The agent's artifact store context; one of the engine's own on the engine's clock when null.
  std::shared_ptr<store::StoreContext> store;
  // The server's port when the pipeline names none: the settings' TESSARYN_STT_BACKEND_PORT.
  std::uint16_t default_port = facts::kDefaultSttBackendPort;
};

// engines/stt/whisper/whisper-server under the data root.
std::filesystem::path whisper_server_program(const std::filesystem::path& root);

// The pipeline served of those handed in: the transcriber with the smallest id (byte order, the
// shorter first on a common prefix; the earlier one on equal ids); none without a transcriber.
const state::desired::Pipeline* chosen_transcriber(const PipelineRefs& pipelines);

// The server's port: the pipeline's own, else `default_port`.
std::uint16_t transcriber_port(const state::desired::Pipeline& pipeline, std::uint16_t default_port);

// --model <root>/models/<model>, --host 127.0.0.1, --port, then --language, --threads and
// --beam-size when set.
std::vector<std::string> whisper_server_args(const state::desired::Pipeline& pipeline,
                                             const std::filesystem::path& root, std::uint16_t default_port);

class SpeechEngine final : public Engine {
 public:
  // The server's start and stop wait on `clock`.
  explicit SpeechEngine(runtime::Clock& clock, SpeechEngineOptions options = {});
  ~SpeechEngine() override = default;

  const char* name() const override { return "stt"; }
  bool serves(std::string_view kind) const override { return speech_engine_serves(kind); }
  EngineJob apply(PipelineRefs pipelines, std::filesystem::path root, std::shared_ptr<http::Client> client) override;
  std::optional<EngineJob> fetch_ahead(std::filesystem::path, std::shared_ptr<http::Client>) override {
    return std::nullopt;
  }
  std::optional<EngineJob> load_ahead(std::string) override { return std::nullopt; }
  void set_served_pipelines(std::set<std::string>) override {}
  EngineHealth health(const PipelineRefs& pipelines) override;
  bool is_running() override;
  bool is_idle() override { return false; }
  bool is_degraded() override { return false; }
  boost::asio::awaitable<void> stop() override;

 private:
  runtime::Clock& clock_;
  SpeechEngineOptions options_;
  sidecar::Sidecar sidecar_{"stt"};
  std::optional<std::string> model_;  // the model file the running server was started with
  bool warned_ = false;
};

}  // namespace vurn_core::engines::stt
