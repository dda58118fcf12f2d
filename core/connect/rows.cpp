#include "core/connect/rows.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/connect/connect_folder.hpp"
#include "core/connect/connected.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/records.hpp"
#include "core/connect/stores.hpp"
#include "core/json/write.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

AppRow build_app_row(const AppStatus& entry, const fs::path& connect_dir, const std::vector<OfferedModel>& offered,
                     const RoutingView* routing) {
  const AppDescription& app = *entry.integration;
  AppRow row;
  row.id = app.id();
  for (const auto& p : read_pending_changes(connect_dir)) {
    if (p.tool != row.id) continue;
    row.pending.push_back(app.waiting_change_text(p, offered));
    row.waiting_connect = row.waiting_connect || p.change.kind == PendingChange::Kind::Connect;
    row.waiting_disconnect = row.waiting_disconnect || p.change.kind == PendingChange::Kind::Disconnect;
  }
  const bool connected = entry.state != kNotConnected;
  if (routing && connected) row.note = routing_notes_for_app(app.descriptor(), *routing);
  const Invitation invitation = read_invitation(connect_dir, row.id);
  row.invitations_off = invitation.refusals >= 2 || invitation.suppressed;
  if (connected) {
    row.state = std::string(app_state_word(static_cast<AppState>(entry.state)));
  } else {
    row.state = is_app_paused_everywhere(connect_dir, row.id) ? "paused" : "off";
  }
  row.name = app.display_name();
  row.installed = app.is_installed();
  row.picks_model = app.descriptor().takes_model;
  row.status = entry.status;
  row.model = entry.model;
  return row;
}

std::vector<ServedModelView> served_model_views(const status::StatusSnapshot& snapshot,
                                                const state::desired::DesiredState& desired) {
  std::set<std::string_view> language_models;
  for (const auto& e : desired.pipelines) {
    if (e.pipeline.kind() == state::desired::PipelineKind::LanguageModel) language_models.insert(e.pipeline_id());
  }
  std::vector<ServedModelView> out;
  for (const auto& m : snapshot.models) {
    if (!m.alias || !language_models.contains(m.pipeline_id)) continue;
    ServedModelView v;
    v.name = *m.alias;
    v.display_name = m.display_name;
    v.context = m.context;
    v.tools = m.tools;
    v.serving = m.serving;
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<AppRow>, CoreError> list_tools(const Registry& apps, const fs::path& root, UsedAppsMemo& used,
                                                  const std::vector<ServedModelView>& served,
                                                  const RoutingView* routing) {
  const fs::path connect_dir = connect_state_dir(root);
  auto records = list_connected_apps(connect_dir);
  if (!records) return fail(std::move(records).error());
  std::vector<OfferedModel> offered;
  std::map<std::string, std::string> labels;
  if (routing) {
    offered = describe_app_route(served, *routing);
    for (const auto& m : served) labels.emplace(m.name, m.display_name.value_or(m.name));
  }
  std::vector<AppRow> rows;
  for (const auto& entry : list_app_statuses(apps, root, used, *records, routing ? &offered : nullptr, labels)) {
    if (entry.project) continue;
    rows.push_back(build_app_row(entry, connect_dir, offered, routing));
  }
  return rows;
}

Result<std::vector<AppRow>, CoreError> list_tools(const Registry& apps, const fs::path& root, UsedAppsMemo& used,
                                                  const status::StatusSnapshot& snapshot) {
  auto desired = state::desired::load_desired_state(root);
  if (!desired) return list_tools(apps, root, used, {}, nullptr);
  const RoutingView routing{desired->routing, desired->routing_policy ? &*desired->routing_policy : nullptr};
  return list_tools(apps, root, used, served_model_views(snapshot, *desired), &routing);
}

std::vector<OfferedModel> read_app_connections(const fs::path& root, const status::StatusSnapshot& snapshot) {
  auto desired = state::desired::load_desired_state(root);
  if (!desired) return {};
  const RoutingView routing{desired->routing, desired->routing_policy ? &*desired->routing_policy : nullptr};
  return describe_app_route(served_model_views(snapshot, *desired), routing);
}

json::Value app_row_json(const AppRow& row) {
  json::Value out;
  json::Writer w(out);
  w.begin_object().member("id", row.id).member("name", row.name).member("installed", row.installed);
  w.member("state", row.state).member("model", row.model).member("summary", row.status);
  w.member("picks_model", row.picks_model).member("pending", row.pending);
  w.member("waiting_connect", row.waiting_connect).member("waiting_disconnect", row.waiting_disconnect);
  w.member("note", row.note).member("invitations_off", row.invitations_off).end_object();
  return out;
}

}  // namespace vurn_core::connect
