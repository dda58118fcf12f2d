#pragma once

// The rows of the apps list that the desktop window shows: one per app (never one per project
// folder), each with the app's status line, its waiting changes, its model, the routing note, its
// state word ("connected", "edited", "missing", "unreadable", "paused" or "off") and whether the
// connect prompt still invites it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/routes.hpp"
#include "core/connect/statuses.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/state/desired.hpp"
#include "core/status/records.hpp"

namespace vurn_core::connect {

struct AppRow {
  std::string status;
  std::vector<std::string> pending;  // one text per waiting change, in pending.json's order
  std::optional<std::string> model;
  std::optional<std::string> note;
  std::string id;
  std::string name;
  std::string state;
  bool installed = false;
  bool picks_model = false;
  bool waiting_connect = false;
  bool waiting_disconnect = false;
  bool invitations_off = false;

  friend bool operator==(const AppRow&, const AppRow&) = default;
};

// One app's row from its status entry (an entry with a connected state carries the state of its
// records). `routing` is the routing of the desired state, none when it could not be read: an app
// gets a routing note only with it and a connected entry. Never fails: an unreadable pending.json
// gives no waiting changes, a missing invitations file the defaults.
AppRow build_app_row(const AppStatus& entry, const std::filesystem::path& connect_dir,
                     const std::vector<OfferedModel>& offered, const RoutingView* routing);

// The snapshot's language models (as the desired state names them) under their serving names, with
// what apps show for them.
std::vector<ServedModelView> served_model_views(const status::StatusSnapshot& snapshot,
                                                const state::desired::DesiredState& desired);

// The whole list for the data root, in the registry's order: the connected apps, the models
// offered under `routing` (none offered without it, as when the desired state can't be read), the
// status lines, and a row per app. Fails only when the connect folder cannot be listed.
Result<std::vector<AppRow>, CoreError> list_tools(const Registry& apps, const std::filesystem::path& root,
                                                  UsedAppsMemo& used, const std::vector<ServedModelView>& served,
                                                  const RoutingView* routing);

// The window's `tools` command: the same list for the agent's status snapshot and the desired
// state on disk (when it cannot be read, nothing is offered and no routing note shown).
Result<std::vector<AppRow>, CoreError> list_tools(const Registry& apps, const std::filesystem::path& root,
                                                  UsedAppsMemo& used, const status::StatusSnapshot& snapshot);

// What an app can be pointed at for the snapshot's language models, each with where its requests
// go under the routing of the desired state on disk; nothing when that state cannot be read.
std::vector<OfferedModel> read_app_connections(const std::filesystem::path& root,
                                               const status::StatusSnapshot& snapshot);

// The row as the window reads it: "id", "name", "installed", "state", "model", "summary",
// "picks_model", "pending", "waiting_connect", "waiting_disconnect", "note", "invitations_off".
json::Value app_row_json(const AppRow& row);

}  // namespace vurn_core::connect
