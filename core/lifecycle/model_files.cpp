#include "core/lifecycle/model_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/model_folder.hpp"
#include "core/foundation/atomic.hpp"

namespace vurn_core::lifecycle::model_files {

namespace fs = std::filesystem;
namespace gguf = engines::gguf;
namespace sizing = engines::llm::sizing;
namespace model_folder = engines::llm::model_folder;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > gguf::kSaturated - b ? gguf::kSaturated : a + b; }

// An unsigned decimal: an optional "+" then digits only; none on overflow.
std::optional<std::uint64_t> parse_size(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

fs::path projector_path(const fs::path& path) {
  fs::path p = path;
  p.replace_extension("mmproj.gguf");
  return p;
}

fs::path size_marker_path(const fs::path& path) {
  fs::path p = path;
  p += ".size";
  return p;
}

std::optional<std::uint64_t> model_file_size(const fs::path& path) {
  if (model_folder::is_model_folder(path)) return model_folder::model_folder_size(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  struct stat proj {};
  if (::stat(projector_path(path).c_str(), &proj) == 0) size = sat_add(size, static_cast<std::uint64_t>(proj.st_size));
  return size;
}

bool model_on_disk(const fs::path& path) {
  if (model_folder::is_model_folder(path)) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  std::ifstream in(size_marker_path(path), std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) {
      if (auto expected = parse_size(text)) return *expected == static_cast<std::uint64_t>(st.st_size);
    }
  }
  (void)write_size_marker(path);
  return true;
}

Result<void, CoreError> write_size_marker(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
  auto written = write_file_atomic(size_marker_path(path), std::to_string(st.st_size), false);
  if (!written) return fail(written.error());
  return {};
}

std::optional<gguf::ModelShape> read_model_shape(const fs::path& path) {
  if (model_folder::is_model_folder(path)) return model_folder::read_model_config_json(path);
  return gguf::read_gguf_header(path);
}

std::vector<sizing::ContextPlan> measure_models_fit(const engines::gpu::GpuProbe& gpu, const std::vector<ModelRef>& models,
                                                   bool warn) {
  std::vector<sizing::ModelEntry> entries;
  entries.reserve(models.size());
  std::uint64_t total = 0;
  std::uint64_t sized = 0;
  for (const auto& m : models) {
    sizing::ModelEntry e;
    e.path = m.path;
    e.requested_context = m.context;
    e.q8_cache = m.fit_more_context;
    e.file_size = model_file_size(m.path);
    e.shape = read_model_shape(m.path);
    if (e.file_size) total = sat_add(total, *e.file_size);
    if (e.file_size && *e.file_size != 0) ++sized;
    entries.push_back(std::move(e));
  }
  const std::uint64_t budget = gpu.memory_budget_bytes();
  const std::uint64_t left = budget > total ? budget - total : 0;
  const std::uint64_t share = models.empty() ? budget : left / models.size();
  std::optional<std::uint64_t> gpu_share;
  if (auto fit = gpu.gpu_memory_for_fit(); fit.present) {
    const std::uint64_t gpu_left = fit.usable_bytes > total ? fit.usable_bytes - total : 0;
    gpu_share = gpu_left / std::max<std::uint64_t>(sized, 1);
  }
  return sizing::size_model_contexts(entries, share, gpu_share, warn);
}

std::optional<std::uint32_t> check_models_fit(const engines::gpu::GpuProbe& gpu, const fs::path& path,
                                              bool fit_more_context, std::vector<ModelRef> others) {
  others.push_back(ModelRef{path, std::nullopt, fit_more_context});
  auto plans = measure_models_fit(gpu, others, false);
  if (plans.empty()) return std::nullopt;
  return plans.back().context;
}

std::vector<facts::ModelFit> measure_models_memory(const engines::gpu::GpuProbe& gpu,
                                                  const std::vector<ModelRef>& models) {
  std::vector<facts::ModelFit> out;
  for (const auto& plan : measure_models_fit(gpu, models, false)) {
    facts::ModelFit fit;
    fit.need_worked_out = plan.estimate.has_value();
    fit.additional_need_bytes = plan.estimate.value_or(0);
    fit.context_tokens = plan.context;
    fit.size_bytes = plan.file_size;
    out.push_back(fit);
  }
  return out;
}

std::vector<std::uint32_t> context_options(std::uint32_t largest) {
  std::vector<std::uint32_t> options{std::min<std::uint32_t>(largest, sizing::kSmallestAutomaticContext)};
  while (options.back() < largest) {
    const std::uint64_t doubled = std::min<std::uint64_t>(2ull * options.back(), 0xFFFFFFFFull);
    options.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, largest)));
  }
  return options;
}

std::optional<ContextChoices> plan_context_choices(const fs::path& path, bool has_recorded, std::uint32_t recorded) {
  auto shape = read_model_shape(path);
  if (!shape) return std::nullopt;
  auto choice = [&](std::uint32_t c) {
    return ContextChoice{sizing::cache_bytes(*shape, c, false), sizing::cache_bytes(*shape, c, true), c};
  };
  ContextChoices out;
  if (shape->tag == 1) out.context_length = shape->trained_context;
  const std::uint32_t largest = out.context_length.value_or(sizing::kLargestAutomaticContext);
  for (auto c : context_options(largest)) out.options.push_back(choice(c));
  if (has_recorded && std::none_of(out.options.begin(), out.options.end(),
                                   [&](const ContextChoice& o) { return o.context == recorded; }))
    out.custom = choice(recorded);
  out.size = model_file_size(path);
  return out;
}

}  // namespace vurn_core::lifecycle::model_files
