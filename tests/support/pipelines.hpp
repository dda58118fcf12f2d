#pragma once

// Test helpers: desired-state pipelines built in one line.

#include <cstdint>
#include <optional>
#include <string>

#include "core/engines/engine_set.hpp"
#include "core/state/desired.hpp"

namespace vurn_test {

// A language model served under `alias` (no serving record when the alias is empty).
inline vurn_core::state::desired::Pipeline language_model(std::string id, std::string model, std::string alias,
                                                          std::optional<std::uint32_t> gpu_layers = std::nullopt) {
  namespace d = vurn_core::state::desired;
  d::Pipeline::LanguageModel lm;
  lm.pipeline_id = std::move(id);
  lm.model_name = std::move(model);
  lm.engine.n_gpu_layers = gpu_layers;
  if (!alias.empty()) lm.serving = d::Serving{std::move(alias), {}};
  return d::Pipeline{std::move(lm)};
}

// A transcriber served under `alias` on `port` (none: the default port).
inline vurn_core::state::desired::Pipeline transcriber(std::string id, std::string model, std::string alias,
                                                       std::optional<std::uint16_t> port = std::nullopt) {
  namespace d = vurn_core::state::desired;
  d::Pipeline::AudioTranscriber t;
  t.pipeline_id = std::move(id);
  t.model_name = std::move(model);
  if (!alias.empty()) t.serving = d::SttServing{std::move(alias), {}, port};
  return d::Pipeline{std::move(t)};
}

inline vurn_core::state::desired::PipelineEntry installed(vurn_core::state::desired::Pipeline p) {
  return vurn_core::state::desired::PipelineEntry{std::move(p), true, false};
}

// References to each pipeline of the list, as the engines take them.
inline vurn_core::engines::PipelineRefs refs(const std::vector<vurn_core::state::desired::Pipeline>& ps) {
  vurn_core::engines::PipelineRefs out;
  for (const auto& p : ps) out.push_back(&p);
  return out;
}

}  // namespace vurn_test
