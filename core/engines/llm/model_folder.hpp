#pragma once

// Models stored as a folder (a config.json with safetensors weights) rather than one GGUF file:
// telling one from a file, its size, and its shape from config.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/engines/gguf.hpp"

namespace vurn_core::engines::llm::model_folder {

// True when `path`/config.json exists and is a regular file; any file-system error gives false.
bool is_model_folder(const std::filesystem::path& path);

// The sizes of the .safetensors entries directly in the folder, plus those of a draft/ subfolder
// that is itself a model folder; saturating; a folder that cannot be listed counts 0.
std::uint64_t model_folder_size(const std::filesystem::path& path);

// The shape described by the folder's config.json (read from its text_config object when there
// is one); none when the file is unreadable or lacks what sizing needs. recurrent_bytes is 0.
std::optional<gguf::ModelShape> read_model_config_json(const std::filesystem::path& path);

// The same over the text of a config.json.
std::optional<gguf::ModelShape> shape_from_config_text(std::string_view text);

}  // namespace vurn_core::engines::llm::model_folder
