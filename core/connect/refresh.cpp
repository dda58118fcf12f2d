#include "core/connect/refresh.hpp"

#include <algorithm>

#include "core/connect/apply.hpp"
#include "core/connect/change_log.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/files.hpp"
#include "core/connect/job.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/lock.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/waiting.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// One waiting update for the app's part, unless a waiting change of that part is there already: a
// waiting connect or disconnect settles the file itself once the part closes.
Result<void, CoreError> hold_back_update(const JobContext& job, const fs::path& connect_dir, ChangeLog& log,
                                         const std::string& tool, const std::string& part, runtime::Clock& clock) {
  auto lock = lock_pending_changes(connect_dir);
  if (!lock) return fail(std::move(lock).error());
  auto old = read_pending_for_rewrite(connect_dir);
  if (!old) return fail(std::move(old).error());
  const bool there = std::any_of(old->begin(), old->end(), [&](const Pending& p) {
    return p.tool == tool && p.part == std::optional<std::string>(part);
  });
  if (there) return {};
  std::vector<Pending> next = *old;
  next.push_back(new_pending_for_part(tool, part, PendingChange::update(), clock));
  if (auto written = write_pending_changes(connect_dir, next); !written) return fail(std::move(written).error());
  if (!job.in_change) record_cancelled_changes(log, connect_dir, *old, next);
  return {};
}

enum class Step { Nothing, Updated, Waiting };

Result<Step, CoreError> rewrite_one(const JobContext& job, const Integration& app, const fs::path& connect_dir,
                                    EngineState& state, const ConnectedApp& entry,
                                    const std::vector<OfferedModel>& offered, runtime::Clock& clock) {
  auto record = read_connect_record<Record>(record_file_path(connect_dir, entry.tool, entry.path));
  if (!record) return Step::Nothing;
  auto text = read_file_if_exists(entry.path);
  if (!text) return fail(std::move(text).error());
  const std::string on_disk = text->value_or("");
  auto current = config_doc_value(std::string_view(on_disk), entry.path);
  if (!current) return fail(std::move(current).error());
  std::optional<std::string> chosen = app.user_chosen_model(entry.written(), *current);
  if (chosen && !find_offered(offered, *chosen)) chosen.reset();
  auto edits = app.rewrite_for_models(job, connect_dir, entry.written(), *current, offered, record->context,
                                      record->chosen);
  if (!edits) return fail(std::move(edits).error());
  if (!*edits) return Step::Nothing;
  auto built = doc_with_settings(std::string_view(on_disk), entry.path, **edits, app.descriptor().schema);
  if (!built) return fail(std::move(built).error());
  auto built_value = config_doc_value(std::string_view(render_config_doc(*built)), entry.path);
  if (!built_value) return fail(std::move(built_value).error());
  const bool model_moved = chosen && chosen != record->chosen;
  if (!model_moved && *built_value == *current) return Step::Nothing;
  if (auto part = app.part_of_document(entry.written());
      part && !app.part_closed_for(job, connect_dir, *part, entry.path)) {
    if (auto held = hold_back_update(job, connect_dir, state.changes, entry.tool, *part, clock); !held)
      return fail(std::move(held).error());
    return Step::Waiting;
  }
  auto applied =
      apply_app_config_change(job, connect_dir, entry.tool, entry.path, **edits, chosen ? chosen : record->chosen,
                              record->context, app.descriptor().schema);
  if (!applied) return fail(std::move(applied).error());
  return Step::Updated;
}

Result<Step, CoreError> refresh_one(const JobContext& job, const Integration& app, const fs::path& connect_dir,
                                    EngineState& state, const ConnectedApp& entry,
                                    const std::vector<OfferedModel>& offered, runtime::Clock& clock) {
  ConnectLock lock(job, connect_dir);
  if (!lock) return fail(lock.error());
  if (is_folder_unticked(state.unticked, connect_dir)) return Step::Nothing;
  auto beside = app.files_rewritten_with(entry.path);
  if (beside.empty()) return rewrite_one(job, app, connect_dir, state, entry, offered, clock);
  // The file and what is written beside it are one change: a stop leaves both before or both after.
  beside.insert(beside.begin(), entry.path);
  auto change = prepare_app_change(job, connect_dir, entry.tool, entry.tool, beside);
  if (!change) return fail(std::move(change).error());
  auto step = rewrite_one(job, app, connect_dir, state, entry, offered, clock);
  if (!step) {
    (void)undo_prepared_change(*change);
    return step;
  }
  finish_prepared_change(*change);
  app.rewrite_done(connect_dir, entry.path);
  return step;
}

}  // namespace

Result<RefreshOutcome, CoreError> refresh_connected_apps(const JobContext& outer, const Registry& apps,
                                                         const fs::path& connect_dir, EngineState& state,
                                                         const std::vector<OfferedModel>& offered,
                                                         runtime::Clock& clock) {
  // A rewrite reads the app's program's own lists (Codex's built-in catalog is about a megabyte of
  // JSON, read on a thread of the process runner's) and the app's files.
  const GivingBackMemory giving_back;
  return with_session_memo(outer, [&](const JobContext& job) -> Result<RefreshOutcome, CoreError> {
    auto connected = list_connected_apps(connect_dir);
    if (!connected) return fail(std::move(connected).error());
    RefreshOutcome out;
    for (const auto& entry : *connected) {
      if (entry.state != AppState::Connected) continue;
      const Integration* app = apps.find(entry.tool);
      if (!app || !app->descriptor().follows_served_models) continue;
      RefreshedApp named{entry.tool, app->part_of_document(entry.written()), entry.path};
      auto step = refresh_one(job, *app, connect_dir, state, entry, offered, clock);
      if (!step) {
        out.failed.push_back(RefreshFailure{std::move(named), std::move(step).error()});
      } else if (*step == Step::Updated) {
        out.updated.push_back(std::move(named));
      } else if (*step == Step::Waiting) {
        out.waiting.push_back(std::move(named));
      }
    }
    return out;
  });
}

}  // namespace vurn_core::connect
