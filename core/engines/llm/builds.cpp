#include "core/engines/llm/builds.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/state/damaged.hpp"
#include "core/engines/gpu.hpp"
#include "core/json/json.hpp"
#include "core/json/file.hpp"
#include "core/foundation/root.hpp"
#include "core/store/claim.hpp"
#include "core/foundation/version.hpp"

namespace vurn_core::engines::llm::builds {

namespace fs = std::filesystem;

namespace {

// One save at a time: the build choice and the proxy watcher may record failures together. The
// file is on disk, shared by the whole process, so the lock is the process's.
std::mutex g_save_mutex;

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A string member, or none when missing or null; false when it has another type.
bool optional_text(const json::Value& o, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool required_text(const json::Value& o, std::string_view key, std::string& out) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// The file: one object per build, every member written (an absent text is null).
struct UnusableFile {
  const std::vector<Unusable>& list;
};

void to_json(json::Writer& w, const UnusableFile& file) {
  w.begin_array();
  for (const auto& e : file.list) {
    w.begin_object().member("build", e.build).member("sha256", e.sha256).member("driver", e.driver);
    w.member("vurn", e.vurn).member("error", e.error).end_object();
  }
  w.end_array();
}

}  // namespace

fs::path llm_engine_dir(const fs::path& root) { return engines_dir(root, "llm"); }
fs::path llama_build_dir(const fs::path& root) { return llm_engine_dir(root) / "llama"; }
fs::path unusable_builds_path(const fs::path& root) { return llm_engine_dir(root) / "unusable-builds.json"; }

std::vector<Unusable> load_unusable_builds(const fs::path& root) {
  auto text = read_text(unusable_builds_path(root));
  if (!text) return {};
  auto damaged = [&root](std::string_view why) {
    state::files::set_aside_damaged(unusable_builds_path(root), why, "vurn_core::engines::llm");
    return std::vector<Unusable>{};
  };
  auto doc = json::parse(*text);
  if (!doc) return damaged(doc.error().text());
  if (!doc->is_array()) return damaged("not a list of builds");
  std::vector<Unusable> out;
  for (const auto& item : doc->elements()) {
    Unusable e;
    if (!item.is_object() || !required_text(item, "build", e.build) || !required_text(item, "vurn", e.vurn) ||
        !required_text(item, "error", e.error) || !optional_text(item, "sha256", e.sha256) ||
        !optional_text(item, "driver", e.driver))
      return damaged("an entry lacks its build, version or error text");
    out.push_back(std::move(e));
  }
  return out;
}

bool in_force(const Unusable& e, const std::optional<std::string>& driver) {
  if (e.driver) return driver && *driver == *e.driver;
  return !driver && e.vurn == agent_version();
}

std::vector<store::UnusableMark> unusable_skip_keys(const fs::path& root, const std::optional<std::string>& driver) {
  std::vector<store::UnusableMark> out;
  for (const auto& e : load_unusable_builds(root))
    if (in_force(e, driver) && e.sha256) out.push_back({e.build, e.sha256});
  return out;
}

Result<void, CoreError> save_unusable_builds(const fs::path& root, const std::string& build, const std::string& sha256,
                                             const std::optional<std::string>& driver, const std::string& error) {
  std::lock_guard lock(g_save_mutex);
  std::vector<Unusable> kept;
  for (auto& e : load_unusable_builds(root))
    if (in_force(e, driver)) kept.push_back(std::move(e));
  for (const auto& e : kept)
    if (e.build == build && e.sha256 == sha256) return {};
  kept.push_back({build, sha256, driver, std::string(agent_version()), error});
  return json::write_json_file(unusable_builds_path(root), UnusableFile{kept}, false);
}

std::string check_key(const std::string& sha256, const std::string& variant, const std::optional<std::string>& driver) {
  return sha256 + " " + variant + " " + driver.value_or("");
}

BuildCheck check_build(gpu::GpuProbe& probe, const fs::path& dir, const std::string& variant, const std::string& sha256,
                       const std::optional<std::string>& driver) {
  std::string kind;
  if (variant.starts_with("cuda")) {
    kind = "CUDA";
  } else if (variant == "vulkan") {
    kind = "Vulkan";
  } else {
    return {};
  }
  const std::string key = check_key(sha256, variant, driver);
  if (read_text(dir / kCheckedMarker) == key) return {};
  auto listing = probe.list_engine_devices(dir, kind);
  switch (listing.outcome) {
    case gpu::DeviceListing::Outcome::Found:
      (void)store::write_marker_file(dir / kCheckedMarker, key);
      return {};
    case gpu::DeviceListing::Outcome::NotRun:
      return {};
    case gpu::DeviceListing::Outcome::Failed:
      break;
  }
  if (listing.gpu_failure) return {BuildCheck::Outcome::GpuFailure, listing.text};
  return {BuildCheck::Outcome::Failed, listing.text};
}

}  // namespace vurn_core::engines::llm::builds
