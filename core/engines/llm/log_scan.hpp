#pragma once

// Reading the model servers' logs: how many layers went to the GPU, why a model's server failed
// to start (a port clash or another error line), and whether a failure is one that a GPU build of
// the engine shows when it cannot run on this computer's GPU. Plain functions over text; the
// watcher gathers the text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engines/engine_event.hpp"
#include "core/engines/gpu.hpp"

namespace vurn_core::engines::llm::log_scan {

inline constexpr std::size_t kClipChars = 300;

using gpu::classify_gpu_failure;
using gpu::GpuFailure;
using gpu::GpuFailureKind;

// logs/llm-<sanitised alias>.log under the data root.
std::filesystem::path model_log_name(const std::filesystem::path& root, std::string_view alias);

// ASCII letters, digits, "-", "." and "_" kept; every other character becomes one "_".
std::string sanitize_log_name(std::string_view text);

// (layers on the GPU, layers in all) from the first "offloaded N/M layers to GPU" line.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_offloaded_layers(std::string_view text);

// The failure text of the first error line ("<time> E <message>"); a socket that could not be
// bound names the port and whether another program holds it.
std::optional<std::string> classify_port_error(std::string_view text);
// Whether such a failure text says that another account's program held the port: the model's
// failure then holds only while that program is found there.
bool another_accounts_port(std::string_view failure);

// Trimmed, and cut to 300 characters followed by "…" when longer.
std::string clip_log_text(std::string_view text);

// The events of one batch of model states: each state goes into `last_states`; a model that became
// ready may report its GPU layers, one that stopped its start failure and any GPU failure.
std::vector<engines::EngineEvent> scan_model_batch(
    const std::vector<std::pair<std::string, engines::EngineModelState>>& batch,
    std::map<std::string, engines::EngineModelState>& last_states,
    const std::map<std::string, std::string>& model_texts);

}  // namespace vurn_core::engines::llm::log_scan
