// `paused.json`, the apps put back while no language model serves or at the agent's shutdown, and
// the passes that untick and tick them again.

#include "core/connect/paused.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <sys/stat.h>

#include "core/connect/apps.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/files.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::connect";

// Which connected apps an untick pass puts back.
using Goes = std::function<bool(const Integration& app, std::string_view tool)>;

bool through_gateway(std::string_view tool) {
  const AppDescriptor* d = descriptor_for_app(tool);
  return d && d->needs_claude_gateway;
}

Result<std::vector<Paused>, CoreError> untick_apps_where(const JobContext& job, const Registry& apps,
                                                         const fs::path& connect_dir, const Goes& goes) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  std::vector<Paused> list = read_paused_apps(connect_dir);
  std::set<std::string> leaving;
  for (const auto& p : read_pending_changes(connect_dir)) {
    if (p.change.kind == PendingChange::Kind::Disconnect) leaving.insert(p.tool);
  }
  auto connected = list_connected_apps(connect_dir);
  if (!connected) return fail(std::move(connected).error());
  std::vector<Paused> unticked;
  for (const auto& entry : *connected) {
    if (entry.state != AppState::Connected) continue;
    const Integration* app = apps.find(entry.tool);
    if (!app) continue;
    if (!goes(*app, entry.tool)) continue;
    Paused paused;
    paused.tool = entry.tool;
    paused.project = app->project_of_config(entry.path);
    paused.model = app->configured_model(entry.written());
    paused.context = entry.record.context;
    paused.files.push_back(PausedFile{entry.path.string(), app->part_of_document(entry.written())});
    // An app that is to stay off is never listed; any other is listed before it goes back, so
    // that a kill in between leaves it to be ticked again rather than forgotten.
    const bool listed = leaving.count(entry.tool) == 0;
    const std::vector<Paused> before = list;
    if (listed) {
      merge_paused_entry(list, paused);
      if (auto written = write_paused_apps(connect_dir, list); !written) return fail(std::move(written).error());
    }
    if (auto back = app->untick_app(job, connect_dir, entry.record); !back) {
      LOG_WARN(kTarget, "not unticked", {"tool", entry.tool}, {"error", back.error().text()});
      if (listed) {
        list = before;
        if (auto written = write_paused_apps(connect_dir, list); !written) return fail(std::move(written).error());
      }
      continue;
    }
    unticked.push_back(std::move(paused));
  }
  return unticked;
}

}  // namespace

bool is_app_paused_everywhere(const fs::path& connect_dir, std::string_view app) {
  const auto list = read_paused_apps(connect_dir);
  return std::any_of(list.begin(), list.end(), [&](const Paused& p) { return p.tool == app && !p.project; });
}

void note_folder_unticked(UntickedFolders& list, const fs::path& connect_dir) {
  std::lock_guard lk(list.mu_);
  if (std::find(list.folders_.begin(), list.folders_.end(), connect_dir) == list.folders_.end()) {
    list.folders_.push_back(connect_dir);
  }
}

bool is_folder_unticked(const UntickedFolders& list, const fs::path& connect_dir) {
  std::lock_guard lk(list.mu_);
  return std::find(list.folders_.begin(), list.folders_.end(), connect_dir) != list.folders_.end();
}

namespace {
constexpr const char* kPutBackForStop = "agent-stopped";
}  // namespace

Result<void, CoreError> note_apps_put_back_for_stop(const fs::path& connect_dir) {
  // Empty: its removal at the next start gives no room back that a full disk would lend to the
  // start's other writes.
  return write_connect_file(connect_dir / kPutBackForStop, "");
}

bool apps_put_back_for_stop(const fs::path& connect_dir) {
  struct stat st {};
  return ::lstat((connect_dir / kPutBackForStop).c_str(), &st) == 0;
}

Result<void, CoreError> forget_apps_put_back_for_stop(const fs::path& connect_dir) {
  return remove_file_if_exists(connect_dir / kPutBackForStop);
}

bool apps_are_paused(const fs::path& connect_dir) { return !read_paused_apps(connect_dir).empty(); }

bool claude_app_waiting(const fs::path& connect_dir) {
  const auto through_gateway = [](const std::string& tool) {
    const AppDescriptor* d = descriptor_for_app(tool);
    return d && d->needs_claude_gateway;
  };
  const auto paused = read_paused_apps(connect_dir);
  if (std::any_of(paused.begin(), paused.end(), [&](const Paused& p) { return through_gateway(p.tool); }))
    return true;
  const auto waiting = read_pending_changes(connect_dir);
  return std::any_of(waiting.begin(), waiting.end(), [&](const Pending& p) {
    return p.change.kind == PendingChange::Kind::Connect && through_gateway(p.tool);
  });
}

Result<std::vector<Paused>, CoreError> untick_connected_apps(const JobContext& job, const Registry& apps,
                                                             const fs::path& connect_dir, bool include_claude) {
  return untick_apps_where(job, apps, connect_dir, [include_claude](const Integration& app, std::string_view) {
    return include_claude ? app.unticks_at_shutdown() : app.unticks_without_model();
  });
}

Result<std::vector<Paused>, CoreError> retick_connected_apps(const JobContext& job, const Registry& apps,
                                                             const fs::path& connect_dir,
                                                             const UntickedFolders& unticked,
                                                             const std::vector<OfferedModel>& served,
                                                             bool claude_served) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  if (is_folder_unticked(unticked, connect_dir)) return std::vector<Paused>{};
  const std::vector<Paused> list = read_paused_apps(connect_dir);
  if (list.empty()) return std::vector<Paused>{};
  std::vector<Paused> remaining;
  std::vector<Paused> ticked;
  for (const auto& entry : list) {
    const Integration* app = apps.find(entry.tool);
    if (!app) continue;
    if (!app->models_available(served) || (!claude_served && through_gateway(entry.tool))) {
      remaining.push_back(entry);
      continue;
    }
    ConnectOptions options;
    options.project = entry.project;
    options.context = entry.context;
    if (entry.model && find_offered(served, *entry.model)) options.model = entry.model;
    auto again = app->retick_app(job, connect_dir, served, options, entry.files);
    if (!again) {
      LOG_WARN(kTarget, "not reconnected after the restart", {"tool", entry.tool}, {"error", again.error().text()});
      remaining.push_back(entry);
      continue;
    }
    ticked.push_back(entry);
  }
  if (auto written = write_paused_apps(connect_dir, remaining); !written) return fail(std::move(written).error());
  return ticked;
}

Result<std::vector<Paused>, CoreError> sync_apps_with_serving(const JobContext& job, const Registry& apps,
                                                              const fs::path& connect_dir,
                                                              const UntickedFolders& unticked,
                                                              const std::vector<OfferedModel>& served,
                                                              bool claude_served) {
  std::vector<Paused> changed;
  if (served.empty() || !claude_served) {
    auto unticked = untick_apps_where(job, apps, connect_dir, [&](const Integration& app, std::string_view tool) {
      if (!claude_served && through_gateway(tool)) return app.unticks_at_shutdown();
      return served.empty() && app.unticks_without_model();
    });
    if (!unticked) return unticked;
    changed = std::move(*unticked);
  }
  auto ticked = retick_connected_apps(job, apps, connect_dir, unticked, served, claude_served);
  if (!ticked) return ticked;
  changed.insert(changed.end(), ticked->begin(), ticked->end());
  return changed;
}

Result<std::vector<Paused>, CoreError> untick_apps_for_shutdown(const JobContext& job, const Registry& apps,
                                                                const fs::path& connect_dir,
                                                                UntickedFolders& unticked) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  note_folder_unticked(unticked, connect_dir);
  // Before the lock is let go: a connect that takes it next finds the note and is refused.
  if (auto noted = note_apps_put_back_for_stop(connect_dir); !noted)
    LOG_WARN(kTarget, "apps put back for the stop not noted", {"error", noted.error().text()});
  // A change cut short (a connect killed between an app's file and its record) is settled first,
  // while the agent still holds its ports, so that the app it points at the agent goes back too.
  if (job.deadline) recover_cut_short_changes(job, connect_dir, *job.deadline->clock);
  return untick_connected_apps(job, apps, connect_dir, true);
}

namespace {

Result<bool, CoreError> drop_paused_entries(const JobContext& job, const fs::path& connect_dir,
                                            std::string_view app, bool every_project) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  auto list = read_paused_apps(connect_dir);
  const auto before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Paused& p) { return p.tool == app && (every_project || !p.project); }),
             list.end());
  if (list.size() == before) return false;
  if (auto written = write_paused_apps(connect_dir, list); !written) return fail(std::move(written).error());
  return true;
}

}  // namespace

Result<bool, CoreError> update_paused_apps(const JobContext& job, const fs::path& connect_dir,
                                           std::string_view app) {
  return drop_paused_entries(job, connect_dir, app, false);
}

Result<bool, CoreError> take_app_off_paused_list(const JobContext& job, const fs::path& connect_dir,
                                                 std::string_view app) {
  return drop_paused_entries(job, connect_dir, app, true);
}

Result<std::optional<ChangeReport>, CoreError> keep_paused_app_off(const JobContext& job,
                                                                   const ChangeApplying& app,
                                                                   const fs::path& connect_dir,
                                                                   bool every_project) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  const std::string id = app.id();
  const auto list = read_paused_apps(connect_dir);
  const bool listed = std::any_of(list.begin(), list.end(),
                                  [&](const Paused& p) { return p.tool == id && (every_project || !p.project); });
  if (!listed) return std::optional<ChangeReport>();
  auto connected = list_connected_apps(connect_dir);
  if (!connected) return fail(std::move(connected).error());
  const bool has_connection = std::any_of(connected->begin(), connected->end(),
                                          [&](const ConnectedApp& c) { return c.tool == id; });
  // What happens from now on: the desktop window shows these lines, the command line prints them.
  ChangeReport report;
  report.later_lines.push_back(app.display_name() + " stays off when a model serves again.");
  if (!has_connection) {
    // Before the list changes: a stop in between leaves the app listed, and its tick again writes
    // what it needs anew.
    if (auto kept = app.remove_untick_leftovers(connect_dir)) report.later_lines.push_back(*kept);
  }
  auto dropped = drop_paused_entries(job, connect_dir, id, every_project);
  if (!dropped) return fail(std::move(dropped).error());
  if (has_connection) return std::optional<ChangeReport>();
  return std::optional<ChangeReport>(std::move(report));
}

}  // namespace vurn_core::connect
