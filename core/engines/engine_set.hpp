#pragma once

// The interface every inference engine offers its engine task, and the engine set: the
// language-model engine (a model-swapping proxy in front of one server per model) first, the
// speech-to-text engine second. Engine tasks and the reconciler call only these operations and
// never know which engine they drive.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engines/engine_health.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::engines {

// A piece of engine work that does nothing until it is awaited or spawned.
using EngineJob = boost::asio::awaitable<Result<void, CoreError>>;
using PipelineRefs = std::vector<const state::desired::Pipeline*>;

inline constexpr std::string_view kLanguageModelKind = "language_model";
inline constexpr std::string_view kAudioTranscriberKind = "audio_transcriber";

// One engine, owned by one engine task and used by it alone, one operation at a time. All
// operations but apply, fetch_ahead, load_ahead and stop return at once.
class Engine {
 public:
  virtual ~Engine() = default;

  // The engine's short name ("llm", "stt").
  virtual const char* name() const = 0;
  // Whether pipelines of this kind are this engine's (exact text).
  virtual bool serves(std::string_view kind) const = 0;
  // Brings the engine in line with the pipelines it is to serve.
  virtual EngineJob apply(PipelineRefs pipelines, std::filesystem::path root,
                          std::shared_ptr<http::Client> client) = 0;
  // Work that can be done before the engine is needed (fetching builds); none when there is none.
  // The job keeps copies of what it needs and may outlive the call.
  virtual std::optional<EngineJob> fetch_ahead(std::filesystem::path root,
                                               std::shared_ptr<http::Client> client) = 0;
  // Loading a model before its first request; none when the engine cannot.
  virtual std::optional<EngineJob> load_ahead(std::string alias) = 0;
  virtual void set_served_pipelines(std::set<std::string> pipeline_ids) = 0;
  virtual EngineHealth health(const PipelineRefs& pipelines) = 0;
  // While the engine's main child process runs.
  virtual bool is_running() = 0;
  // Down because the last apply left it nothing to run.
  virtual bool is_idle() = 0;
  // Running without part of what it was asked to serve.
  virtual bool is_degraded() = 0;
  // Ends the engine's programs; never fails.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The language-model engine first, the speech-to-text engine second.
using EngineSet = std::vector<std::unique_ptr<Engine>>;

// The kinds each engine serves.
inline bool language_model_engine_serves(std::string_view kind) { return kind == kLanguageModelKind; }
inline bool speech_engine_serves(std::string_view kind) { return kind == kAudioTranscriberKind; }

}  // namespace vurn_core::engines
