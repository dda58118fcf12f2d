#pragma once

// The model-swapping proxy's configuration, `swap_config.json` in engines/llm: one entry per
// language model (its llama-server command line, port, idle time, environment), the set of models
// that may stay loaded together, and the models loaded at the proxy's start. The same inputs give
// the same text byte for byte, so the engine start can tell an unchanged configuration.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/engines/engine_set.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::engines::llm::config {

// What the proxy replaces with the engine key from its environment.
inline constexpr std::string_view kEngineKeyReference = "${env.TESSARYN_ENGINE_KEY}";

struct SwapInputs {
  PipelineRefs pipelines;  // pipelines of other kinds are skipped
  std::filesystem::path root;
  std::uint32_t resident_capacity = 0;
  std::set<std::string> kept_out;                            // aliases neither preloaded nor resident
  std::map<std::string, std::uint32_t> contexts_by_pipeline;  // pipeline id -> context size
  state::model_settings::ModelSettingsMap settings_by_pipeline;
  backend::ModelPorts model_ports;
  // Whether the note that Brennix's GPU layer count is not used was given (by this engine); it is
  // given once, and every time when none.
  bool* gpu_layers_noted = nullptr;
  // The proxy's second key, which only a model server's start carries (none when empty).
  std::string start_key;
};

// engines/llm/swap_config.json under the data root.
std::filesystem::path swap_config_path(const std::filesystem::path& root);

// Whether a text can go into the configuration as a serving alias or model file: not empty, no
// double quote, backslash or control character (U+0000-U+001F, U+007F-U+009F), and no "${",
// which the proxy would read as a reference to its environment.
bool passable_to_engine(std::string_view text) noexcept;

// The configuration text, or the refusal (a plain-message error) that stops the whole build.
Result<std::string, CoreError> build_swap_config(const SwapInputs& inputs);

// The start key the configuration at `root` holds (the second of its keys), when it holds one.
std::optional<std::string> start_key_on_disk(const std::filesystem::path& root);

// The "models" object of the file on disk; none when it cannot be read, does not parse, or has no
// "models" object.
std::optional<json::Value> read_swap_config_models(const std::filesystem::path& root);

// The port at the end of a member's "proxy" address (trailing "/" removed, the text after the last
// ":", decimal with an optional "+"); none when there is none.
std::optional<std::uint16_t> proxy_port(const json::Value& member);

}  // namespace vurn_core::engines::llm::config
