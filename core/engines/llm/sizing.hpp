#pragma once

// Context sizing: which context each model served side by side gets, and what its attention cache
// and recurrent state cost at that length. Pure arithmetic over shapes read beforehand; every
// product and sum saturates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/engines/gguf.hpp"

namespace vurn_core::engines::llm::sizing {

inline constexpr std::uint32_t kLargestAutomaticContext = 65536;
inline constexpr std::uint32_t kSmallestAutomaticContext = 4096;

struct ModelEntry {
  std::filesystem::path path;
  std::optional<std::uint32_t> requested_context;
  bool q8_cache = false;  // the cache is stored as q8_0 rather than 16-bit floats
  std::optional<gguf::ModelShape> shape;
  std::optional<std::uint64_t> file_size;
};

struct ContextPlan {
  std::optional<std::uint64_t> estimate;  // cache and state bytes at `context`; none without a shape
  std::optional<std::uint32_t> context;   // none: no request and no shape (the engine's default)
  std::uint64_t file_size = gguf::kSaturated;  // the saturated value when unknown
  std::uint64_t budget = 0;

  friend bool operator==(const ContextPlan&, const ContextPlan&) = default;
};

// The cache bytes of `shape` at `context` tokens (sliding-window layers hold at most 4 × window +
// 512 tokens), at 17/32 of that with a q8_0 cache, plus the recurrent state.
std::uint64_t cache_bytes(const gguf::ModelShape& shape, std::uint32_t context, bool q8_cache);

// One plan per entry, in order. A model's budget is min(system, gpu) when its size is known and not
// 0 and a GPU budget is given, else the system budget. A requested context is kept; otherwise the
// largest of min(trained, 65536), its halves ... that fits the budget, never below 4096 (a model
// trained for 4096 or fewer gets its trained length). With `warn`, a requested context beyond the
// trained one logs a warning, and one that does not fit the budget an info line.
std::vector<ContextPlan> size_model_contexts(const std::vector<ModelEntry>& models, std::uint64_t system_budget,
                                             std::optional<std::uint64_t> gpu_budget, bool warn);

}  // namespace vurn_core::engines::llm::sizing
