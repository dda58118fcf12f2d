#pragma once

// Measurements of model files on disk: their size, whether a download is whole (by its size
// marker), the models planned side by side against the memory budget, and the context choices
// offered for one model. Everything here touches the file system and blocks: run it on the
// blocking pool.
//
// A model is a file (with an optional projector beside it, m.gguf -> m.mmproj.gguf, and a size
// marker m.gguf.size holding its full size in decimal) or a folder with a config.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/sizing.hpp"
#include "core/foundation/error.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::lifecycle::model_files {

struct ModelRef {
  std::filesystem::path path;
  std::optional<std::uint32_t> context;  // none: automatic
  bool fit_more_context = false;         // plan with a q8_0 cache
};

struct ContextChoice {
  std::uint64_t f16_bytes = 0;  // cache at 16 bits per value, plus the fixed state
  std::uint64_t q8_bytes = 0;   // the same with a q8_0 cache
  std::uint32_t context = 0;
  friend bool operator==(const ContextChoice&, const ContextChoice&) = default;
};

struct ContextChoices {
  std::vector<ContextChoice> options;
  std::optional<ContextChoice> custom;  // the recorded context, when it is not among the options
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint64_t> size;
};

// The model's size on disk: a folder's weights, or the file plus its projector; none when the
// path is missing or not a regular file.
std::optional<std::uint64_t> model_file_size(const std::filesystem::path& path);

// The files beside a model: its size marker (m.gguf -> m.gguf.size) and its projector
// (m.gguf -> m.mmproj.gguf: the last extension replaced).
std::filesystem::path size_marker_path(const std::filesystem::path& path);
std::filesystem::path projector_path(const std::filesystem::path& path);

// Whether the model is whole on disk. A file without a readable size marker is taken as whole and
// gets one.
bool model_on_disk(const std::filesystem::path& path);

// Writes the file's size marker (decimal, no line end) atomically.
Result<void, CoreError> write_size_marker(const std::filesystem::path& path);

// One plan per model, in order, against the memory budget shared out between them.
std::vector<engines::llm::sizing::ContextPlan> measure_models_fit(const engines::gpu::GpuProbe& gpu,
                                                                  const std::vector<ModelRef>& models, bool warn);

// The context planned for `path` (automatic) next to `others`.
std::optional<std::uint32_t> check_models_fit(const engines::gpu::GpuProbe& gpu, const std::filesystem::path& path,
                                              bool fit_more_context,
                                              std::vector<ModelRef> others);

// measure_models_fit (no warnings), each plan reduced to what the memory fit reads.
std::vector<facts::ModelFit> measure_models_memory(const engines::gpu::GpuProbe& gpu,
                                                  const std::vector<ModelRef>& models);

// The model's shape: a folder's config.json, else the GGUF header.
std::optional<engines::gguf::ModelShape> read_model_shape(const std::filesystem::path& path);

// The context lengths offered for one model: min(largest, 4096), then doubling while below the
// largest (the trained length, else 65536), the last one being the largest itself; none when the
// shape cannot be read.
std::optional<ContextChoices> plan_context_choices(const std::filesystem::path& path, bool has_recorded,
                                                   std::uint32_t recorded);

// The same over a shape already read.
std::vector<std::uint32_t> context_options(std::uint32_t largest);

}  // namespace vurn_core::lifecycle::model_files
