#pragma once

// The engine set the reconciler drives: the language-model engine first (with the engine-event
// sender and the capacity probe over the model files, both on its engine context), the
// speech-to-text engine second.

#include <memory>

#include "core/engines/engine_event.hpp"
#include "core/engines/engine_set.hpp"
#include "core/engines/llm/engine.hpp"
#include "core/engines/stt.hpp"
#include "core/runtime/channel.hpp"

namespace vurn_core::lifecycle::engine_set {

struct EngineSetOptions {
  // The capacity probe below when it has none; an engine context of its own when it has none.
  engines::llm::LlmEngineOptions llm;
  engines::stt::SpeechEngineOptions stt;
};

// Refreshes the GPU figures (with a build folder), measures the fresh models together and each
// served one on its own, and works out how many can stay loaded at once. Blocks.
engines::llm::Capacity probe_capacity(engines::gpu::GpuProbe& gpu, const engines::llm::CapacityInput& input);

// Both engines wait on `clock`.
engines::EngineSet make_engine_set(runtime::Sender<engines::EngineEvent> events, runtime::Clock& clock,
                                   EngineSetOptions options = {});

}  // namespace vurn_core::lifecycle::engine_set
