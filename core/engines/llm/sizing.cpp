#include "core/engines/llm/sizing.hpp"

#include <algorithm>

#include "core/foundation/log.hpp"

namespace vurn_core::engines::llm::sizing {

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm::sizing";
using gguf::kSaturated;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// The last path component when it is an ordinary name, else the empty text.
std::string model_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name == "." || name == "..") return {};
  return gguf::utf8_lossy(name);
}

}  // namespace

std::uint64_t cache_bytes(const gguf::ModelShape& shape, std::uint32_t context, bool q8_cache) {
  std::uint64_t sliding_tokens = 0xFFFFFFFFull;
  if (shape.sliding_window < (1u << 30))
    sliding_tokens = std::min<std::uint64_t>(4ull * shape.sliding_window + 512, 0xFFFFFFFFull);
  const std::uint64_t full = sat_mul(shape.full_bytes_per_token, context);
  const std::uint64_t swa = sat_mul(shape.swa_bytes_per_token, std::min<std::uint64_t>(context, sliding_tokens));
  std::uint64_t sum = sat_add(full, swa);
  if (q8_cache) sum = sum / 32 * 17;
  return sat_add(sum, shape.recurrent_bytes);
}

std::vector<ContextPlan> size_model_contexts(const std::vector<ModelEntry>& models, std::uint64_t system_budget,
                                             std::optional<std::uint64_t> gpu_budget, bool warn) {
  std::vector<ContextPlan> plans;
  plans.reserve(models.size());
  for (const auto& m : models) {
    ContextPlan plan;
    plan.file_size = m.file_size.value_or(kSaturated);
    plan.budget = system_budget;
    if (m.file_size && *m.file_size != 0 && gpu_budget) plan.budget = std::min(system_budget, *gpu_budget);

    if (warn && m.requested_context && m.shape) {
      const std::uint32_t n = *m.requested_context;
      if (m.shape->tag == 1 && n > m.shape->trained_context) {
        LOG_WARN(kTarget, "context size is larger than the model was trained for", {"model", model_name(m.path)},
                 {"n_ctx", n}, {"trained", m.shape->trained_context});
      }
      if (cache_bytes(*m.shape, n, m.q8_cache) > plan.budget) {
        LOG_INFO(kTarget, "context size may not fit in memory next to the other served models",
                 {"model", model_name(m.path)}, {"n_ctx", n});
      }
    }

    if (m.requested_context) {
      plan.context = m.requested_context;
      if (m.shape) plan.estimate = cache_bytes(*m.shape, *m.requested_context, m.q8_cache);
    } else if (m.shape) {
      std::uint32_t c = m.shape->tag == 1 ? std::min(m.shape->trained_context, kLargestAutomaticContext)
                                          : kLargestAutomaticContext;
      if (c > kSmallestAutomaticContext) {
        while (cache_bytes(*m.shape, c, m.q8_cache) > plan.budget) {
          c /= 2;
          if (c <= kSmallestAutomaticContext) {
            c = kSmallestAutomaticContext;
            break;
          }
        }
      }
      plan.context = c;
      plan.estimate = cache_bytes(*m.shape, c, m.q8_cache);
    }
    plans.push_back(plan);
  }
  return plans;
}

}  // namespace vurn_core::engines::llm::sizing
