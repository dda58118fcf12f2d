/*
 * Builds the app list by sorting each registry app's records into one group per project folder and
 * turning every group into a status entry. A group's records are reduced to a single state, which
 * picks the text; notes about a covered part and a session-only connection are appended after it.
 * Besides the records passed in, it consults the used-apps memo and the sessions file in the
 * connect folder, so the same records can give different text from one call to the next.
 */
#include "core/connect/statuses.hpp"

#include <algorithm>

#include "core/connect/connect_folder.hpp"
#include "core/connect/stores.hpp"
#include "core/connect/used.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// Points into the caller's record list, which must stay unchanged while the groups are in use.
struct Group {
  std::optional<std::string> project;
  std::vector<const ConnectedApp*> records;
};

// Two absent folders count as the same one. Comparing as paths rather than strings lets "/a//b"
// match "/a/b".
bool same_folder(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || fs::path(*a) == fs::path(*b);
}

}  // namespace

std::vector<AppStatus> list_app_statuses(const Registry& apps, const fs::path& root, UsedAppsMemo& used,
                                         const std::vector<ConnectedApp>& records,
                                         const std::vector<OfferedModel>* served,
                                         const std::map<std::string, std::string>& labels) {
  const fs::path connect_dir = connect_state_dir(root);
  std::vector<AppStatus> out;
  for (const auto& app_ptr : apps.all()) {
    const Integration& app = *app_ptr;
    const std::string id = app.id();
    // The group without a project comes first and exists from the start, so an app with no records
    // still gets an entry. It also stays, empty, when all of the app's records belong to projects.
    std::vector<Group> groups{Group{}};
    bool any = false;
    for (const auto& r : records) {
      if (r.tool != id) continue;
      any = true;
      const auto project = app.project_of_config(r.path);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return same_folder(x.project, project); });
      if (g == groups.end()) {
        groups.push_back(Group{project, {}});
        g = std::prev(groups.end());
      }
      g->records.push_back(&r);
    }
    // An app that is no longer offered stays listed while it has records, so its connection
    // remains visible.
    if (!app.offered() && !any) continue;
    for (const auto& g : groups) {
      AppStatus entry;
      entry.integration = &app;
      entry.project = g.project;
      if (g.records.empty()) {
        if (!app.is_installed()) {
          entry.status = "Not found on this computer (get it from " + std::string(app.descriptor().download_page) + ")";
        }
        out.push_back(std::move(entry));
        continue;
      }
      auto has = [&](AppState s) {
        return std::any_of(g.records.begin(), g.records.end(), [&](const ConnectedApp* r) { return r->state == s; });
      };
      // The first state in this order that any record has speaks for the group: one edited file
      // among three connected ones makes the whole entry edited.
      const AppState state = has(AppState::Edited)      ? AppState::Edited
                             : has(AppState::Missing)   ? AppState::Missing
                             : has(AppState::Unreadable) ? AppState::Unreadable
                                                         : AppState::Connected;
      entry.state = static_cast<std::uint8_t>(state);
      std::vector<std::string> parts;
      std::vector<Record> group_records;
      for (const auto* r : g.records) {
        // The first record that yields a model decides; later ones are not asked.
        if (!entry.model) entry.model = app.configured_model(r->written());
        if (auto part = app.part_of_document(r->written())) parts.push_back(*part);
        group_records.push_back(r->record);
      }
      // Sorting brings equal parts together, which unique needs to drop the duplicates.
      std::sort(parts.begin(), parts.end());
      parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
      switch (state) {
        case AppState::Edited:
          entry.status = "Connected · its settings were edited since, so they aren't updated automatically";
          break;
        case AppState::Missing:
          entry.status = "Its config file is missing; switch it off and on to write it again";
          break;
        case AppState::Unreadable:
          entry.status = "Its config file can't be read, so it isn't updated automatically";
          break;
        case AppState::Connected:
          entry.status = app.connected_text(entry.model, served, labels);
          // Until a use of the app is on record, its settings are known to be written but not to
          // work. The 9 is the length of "Connected", so "Connected · x" becomes "Settings saved ·
          // x".
          if (!used.was_used(connect_dir, id) && entry.status.size() >= 9 && entry.status.starts_with("Connected")) {
            entry.status = "Settings saved" + entry.status.substr(9);
          }
          break;
      }
      if (auto label = app.part_only_label(parts)) entry.status += " · " + *label;
      if (!g.project && has_app_session(connect_dir, id)) entry.status += " · This session only";
      entry.files = app.describe_files(group_records, g.project);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace vurn_core::connect
