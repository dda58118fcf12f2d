#include "core/engines/llm/config.hpp"

#include <algorithm>
#include <utility>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/engines/llm/builds.hpp"
#include "core/engines/llm/log_scan.hpp"
#include "core/engines/llm/model_folder.hpp"
#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::engines::llm::config {

namespace fs = std::filesystem;
namespace desired = state::desired;

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm::config";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

CoreError refused(const char* what, const std::string& text) {
  return CoreError::other("the " + std::string(what) + " " + text + " has characters Vurn can't pass to the engine");
}

// m.gguf -> m.mmproj.gguf; a path without an extension gains ".mmproj.gguf".
fs::path projector_of(fs::path model) { return model.replace_extension("mmproj.gguf"); }

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void note_gpu_layers_once(bool* noted) {
  if (noted && std::exchange(*noted, true)) return;
  LOG_INFO(kTarget, "Brennix's GPU layer count is not used; llama.cpp fits the layers around the context");
}

}  // namespace

fs::path swap_config_path(const fs::path& root) { return builds::llm_engine_dir(root) / "swap_config.json"; }

bool passable_to_engine(std::string_view text) noexcept {
  if (text.empty() || text.find("${") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

Result<std::string, CoreError> build_swap_config(const SwapInputs& in) {
  PipelineRefs sorted = in.pipelines;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->pipeline_id() < b->pipeline_id(); });

  const fs::path build_dir = builds::llama_build_dir(in.root);
  const fs::path server = build_dir / "llama-server";
  const fs::path models_dir = in.root / "models";
  const std::string library_path = "LD_LIBRARY_PATH=" + build_dir.string();

  struct Entry {
    std::string alias;
    std::string cmd;
    std::uint16_t port;
    bool keep_loaded;
  };
  std::vector<Entry> models;
  std::vector<std::string> aliases;
  for (const auto* p : sorted) {
    const auto* lm = std::get_if<desired::Pipeline::LanguageModel>(&p->value);
    if (!lm) continue;
    const std::string alias = desired::serving_alias(*p);
    auto port = in.model_ports.find(alias);
    if (port == in.model_ports.end()) return fail(CoreError::other("no port chosen for model " + alias));
    if (!passable_to_engine(alias)) return fail(refused("serving alias", alias));
    if (!passable_to_engine(lm->model_name) || !desired::is_plain_model_name(lm->model_name))
      return fail(refused("model file", lm->model_name));

    const auto settings = in.settings_by_pipeline.find(lm->pipeline_id);
    const bool keep_loaded = settings != in.settings_by_pipeline.end() && settings->second.keep_loaded;
    const bool fit_more = settings != in.settings_by_pipeline.end() && settings->second.fit_more_context;
    const auto context = in.contexts_by_pipeline.find(lm->pipeline_id);

    const fs::path model_path = models_dir / lm->model_name;
    if (model_folder::is_model_folder(model_path)) {
      LOG_WARN(kTarget, "an MLX model serves only on Apple silicon Macs; left out", {"model", alias});
      continue;
    }

    std::string cmd = quoted(server.string());
    cmd += " --model " + quoted(model_path.string());
    cmd += " --alias " + quoted(alias);
    const fs::path projector = projector_of(model_path);
    if (regular_file(projector)) cmd += " --mmproj " + quoted(projector.string());
    cmd += " --n-gpu-layers auto";
    if (context != in.contexts_by_pipeline.end()) cmd += " --ctx-size " + std::to_string(context->second);
    if (fit_more) cmd += " --flash-attn on --cache-type-k q8_0 --cache-type-v q8_0";
    cmd += " --log-prefix --log-timestamps --log-verbosity 4 --log-file " +
           quoted(log_scan::model_log_name(in.root, alias).string());
    if (lm->engine.n_gpu_layers) note_gpu_layers_once(in.gpu_layers_noted);

    if (std::find(aliases.begin(), aliases.end(), alias) != aliases.end())
      return fail(CoreError::other("duplicate serving alias '" + alias + "'"));
    models.push_back({alias, std::move(cmd), port->second, keep_loaded});
    aliases.push_back(alias);
  }

  // Members in byte order of the alias.
  std::sort(models.begin(), models.end(), [](const Entry& a, const Entry& b) { return a.alias < b.alias; });
  std::sort(aliases.begin(), aliases.end());

  std::vector<std::string> resident;
  for (const auto& a : aliases)
    if (!in.kept_out.contains(a)) resident.push_back(a);
  const bool matrix = resident.size() >= 2 && in.resident_capacity >= resident.size();

  std::vector<std::string> preload;
  const std::size_t preload_limit = matrix ? in.resident_capacity : 1;
  for (const auto* p : sorted) {
    if (preload.size() >= preload_limit) break;
    if (!std::holds_alternative<desired::Pipeline::LanguageModel>(p->value)) continue;
    const auto settings = in.settings_by_pipeline.find(p->pipeline_id());
    if (settings == in.settings_by_pipeline.end() || !settings->second.keep_loaded) continue;
    const std::string alias = desired::serving_alias(*p);
    if (in.kept_out.contains(alias)) continue;
    preload.push_back(alias);
  }

  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object().key("apiKeys").begin_array().value(kEngineKeyReference);
  if (!in.start_key.empty()) w.value(in.start_key);
  w.end_array();
  w.member("healthCheckTimeout", 120).member("logToStdout", "both").key("models").begin_object();
  for (const auto& e : models) {
    w.key(e.alias).begin_object().member("cmd", e.cmd).member("proxy", "http://127.0.0.1:" + std::to_string(e.port));
    w.member("ttl", e.keep_loaded ? 0 : 300).member("concurrencyLimit", 64).key("env").begin_array();
    // The port goes in the server's environment, which only this account can read, and not on its
    // command line, which every account can: no one else learns it before the server binds it.
    w.value(std::string("LLAMA_API_KEY=") + std::string(kEngineKeyReference)).value(library_path);
    w.value("LLAMA_ARG_PORT=" + std::to_string(e.port)).end_array();
    w.end_object();
  }
  w.end_object();
  if (matrix) {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string set;
    for (std::size_t i = 0; i < resident.size(); ++i) {
      const std::string name = "m" + std::to_string(i);
      vars.emplace_back(name, resident[i]);
      if (i) set += " & ";
      set += name;
    }
    std::sort(vars.begin(), vars.end());
    w.key("matrix").begin_object().key("vars").begin_object();
    for (auto& [k, a] : vars) w.member(k, a);
    w.end_object().key("sets").begin_object().member("resident", set).end_object().end_object();
  }
  w.key("performance").begin_object().member("disabled", true).end_object();
  if (!preload.empty()) {
    w.key("hooks").begin_object().key("on_startup").begin_object().member("preload", preload).end_object();
    w.end_object();
  }
  w.end_object();
  return out;
}

std::optional<json::Value> read_swap_config_models(const fs::path& root) {
  std::ifstream in(swap_config_path(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = json::parse(ss.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* models = parsed->find("models");
  if (!models || !models->is_object()) return std::nullopt;
  return *models;
}

std::optional<std::string> start_key_on_disk(const fs::path& root) {
  std::ifstream in(swap_config_path(root), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::parse(ss.str());
  const json::Value* keys = parsed && parsed->is_object() ? parsed->find("apiKeys") : nullptr;
  if (!keys || !keys->is_array() || keys->size() != 2) return std::nullopt;
  auto key = keys->elements()[1].get_string();
  if (!key || key->empty() || !passable_to_engine(*key)) return std::nullopt;
  return std::string(*key);
}

std::optional<std::uint16_t> proxy_port(const json::Value& member) {
  const json::Value* proxy = member.find("proxy");
  if (!proxy || !proxy->is_string()) return std::nullopt;
  // The part after the last colon: the address's port, or a bare port written alone.
  std::string_view digits = proxy->as_string();
  if (const auto colon = digits.rfind(':'); colon != std::string_view::npos) digits.remove_prefix(colon + 1);
  while (!digits.empty() && digits.back() == '/') digits.remove_suffix(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

}  // namespace vurn_core::engines::llm::config
