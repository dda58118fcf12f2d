#include "core/engines/llm/model_folder.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/json/json.hpp"

namespace vurn_core::engines::llm::model_folder {

namespace fs = std::filesystem;
using gguf::kSaturated;

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

std::uint64_t safetensors_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".safetensors") continue;
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    if (!size_ec) total = sat_add(total, size);
  }
  return total;
}

std::optional<std::uint64_t> number(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_u64()) return std::nullopt;
  return v->as_u64();
}

}  // namespace

bool is_model_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path / "config.json", ec);
}

std::uint64_t model_folder_size(const fs::path& path) {
  std::uint64_t total = safetensors_size(path);
  if (is_model_folder(path / "draft")) total = sat_add(total, safetensors_size(path / "draft"));
  return total;
}

std::optional<gguf::ModelShape> read_model_config_json(const fs::path& path) {
  std::ifstream in(path / "config.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return shape_from_config_text(text);
}

std::optional<gguf::ModelShape> shape_from_config_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value& top = *doc;
  const json::Value* src = &top;
  if (const json::Value* tc = top.find("text_config")) {
    if (!tc->is_object()) return std::nullopt;
    src = tc;
  }

  auto layers = number(*src, "num_hidden_layers");
  if (!layers || *layers > 4096) return std::nullopt;
  auto heads = number(*src, "num_attention_heads");
  if (!heads) return std::nullopt;
  std::optional<std::uint64_t> head_dim = number(*src, "head_dim");
  if (!head_dim) {
    auto hidden = number(*src, "hidden_size");
    if (!hidden) return std::nullopt;
    head_dim = *hidden / std::max<std::uint64_t>(*heads, 1);
  }
  const std::uint64_t global_head_dim = number(*src, "global_head_dim").value_or(*head_dim);
  const std::uint64_t kv_heads = number(*src, "num_key_value_heads").value_or(*heads);
  const std::uint64_t global_kv_heads = number(*src, "num_global_key_value_heads").value_or(kv_heads);
  std::optional<std::uint64_t> window = number(*src, "sliding_window");
  if (window && *window > 0xFFFFFFFFull) window.reset();
  const std::uint64_t counted = [&] {
    auto shared = number(*src, "num_kv_shared_layers");
    if (!shared) return *layers;
    return *shared >= *layers ? std::uint64_t{0} : *layers - *shared;
  }();
  std::optional<std::vector<std::string>> layer_types;
  if (const json::Value* lt = src->find("layer_types"); lt && lt->is_array()) {
    layer_types.emplace();
    for (const auto& item : lt->elements())
      if (item.is_string()) layer_types->emplace_back(item.as_string());
  }
  std::optional<std::uint64_t> pattern = number(*src, "sliding_window_pattern");
  if (pattern == 0u) pattern.reset();

  const json::Value* dtype = src->find("dtype");
  if (!dtype) dtype = src->find("torch_dtype");
  if (!dtype) dtype = top.find("dtype");
  const std::uint64_t width = dtype && dtype->is_string() && dtype->as_string() == "float32" ? 4 : 2;

  auto product = [](std::initializer_list<std::uint64_t> factors) {
    std::uint64_t r = 1;
    for (auto f : factors)
      if (__builtin_mul_overflow(r, f, &r)) return kSaturated;
    return r;
  };
  const std::uint64_t swa_layer = product({2, kv_heads, *head_dim, width});
  const std::uint64_t full_layer = product({2, global_kv_heads, global_head_dim, width});

  gguf::ModelShape shape;
  for (std::uint64_t i = 0; i < counted; ++i) {
    enum { None, Full, Sliding } kind = Full;
    if (layer_types) {
      if (i >= layer_types->size() || (*layer_types)[i] == "full_attention") {
        kind = Full;
      } else if ((*layer_types)[i] == "sliding_attention") {
        kind = window ? Sliding : Full;
      } else {
        kind = None;
      }
    } else if (pattern && window) {
      kind = (i + 1) % *pattern == 0 ? Full : Sliding;
    }
    if (kind == Full) shape.full_bytes_per_token = sat_add(shape.full_bytes_per_token, full_layer);
    if (kind == Sliding) shape.swa_bytes_per_token = sat_add(shape.swa_bytes_per_token, swa_layer);
  }
  if (auto ctx = number(*src, "max_position_embeddings"); ctx && *ctx <= 0xFFFFFFFFull) {
    shape.tag = 1;
    shape.trained_context = static_cast<std::uint32_t>(*ctx);
  }
  shape.layers = static_cast<std::uint32_t>(*layers);
  shape.sliding_window = window ? static_cast<std::uint32_t>(*window) : gguf::kNoSlidingWindow;
  return shape;
}

}  // namespace vurn_core::engines::llm::model_folder
