#include "core/connect/paused_list.hpp"

#include "core/connect/files.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

bool same_project(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || fs::path(*a) == fs::path(*b);
}

}  // namespace

void merge_paused_entry(std::vector<Paused>& list, const Paused& entry) {
  for (auto& p : list) {
    if (p.tool != entry.tool || !same_project(p.project, entry.project)) continue;
    if (!p.model) p.model = entry.model;
    if (!p.context) p.context = entry.context;
    p.files.insert(p.files.end(), entry.files.begin(), entry.files.end());
    return;
  }
  list.push_back(entry);
}

std::vector<Paused> read_paused_apps(const fs::path& connect_dir) {
  const fs::path file = connect_dir / "paused.json";
  auto text = read_file_if_exists(file);
  if (!text || !*text) return {};
  auto list = parse_connect_file<std::vector<Paused>>(**text);
  if (list) return std::move(*list);
  if (rename_file(file, connect_dir / "paused.damaged")) {
    LOG_WARN(kTarget, "the list of apps to tick again when a model serves can't be read; it's kept",
             {"error", list.error().text()});
  }
  return {};
}

Result<void, CoreError> write_paused_apps(const fs::path& connect_dir, const std::vector<Paused>& list) {
  const fs::path file = connect_dir / "paused.json";
  if (list.empty()) return remove_file_if_exists(file);
  auto text = paused_list_to_json(list);
  if (!text) return fail(CoreError::json(text.error().text()));
  return write_connect_file(file, *text);
}

Result<void, CoreError> list_paused_app(const fs::path& connect_dir, const Paused& entry) {
  std::vector<Paused> list = read_paused_apps(connect_dir);
  merge_paused_entry(list, entry);
  return write_paused_apps(connect_dir, list);
}

}  // namespace vurn_core::connect
