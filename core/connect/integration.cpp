#include "core/connect/integration.hpp"

#include "core/connect/app_text.hpp"
#include "core/foundation/host.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Tessaryn Vurn";

}  // namespace

std::string AppDescription::describe_files(const std::vector<Record>& records,
                                           const std::optional<std::string>& project) const {
  if (records.size() == 1) return display_path(records.front().path);
  return config_location(project);
}
std::optional<std::string> AppDescription::part_only_label(const std::vector<std::string>&) const {
  return std::nullopt;
}
bool AppDescription::offered() const { return true; }
Result<void, CoreError> ChangePlanning::preflight() const { return {}; }
std::optional<std::string> AppWatching::running_desktop_client() const { return std::nullopt; }
std::optional<std::string> ConfigReading::project_of_config(const fs::path&) const { return std::nullopt; }
std::string AppDescription::app_model_name(std::string_view model) const { return std::string(model); }
std::optional<std::string> ConfigReading::user_chosen_model(const json::Value&, const json::Value&) const {
  return std::nullopt;
}
std::optional<std::string> ConfigReading::part_of_document(const json::Value&) const { return std::nullopt; }
std::optional<std::string> ConfigReading::agent_address(const ConfigDoc&) const { return std::nullopt; }
std::string_view ConfigReading::agent_entry_word() const { return {}; }
bool AppWatching::is_running() const { return false; }
std::vector<std::uint32_t> AppWatching::running_pids() const { return {}; }
std::pair<std::string, std::string> AppWatching::desktop_app() const { return {}; }
bool AppWatching::part_closed_for(const JobContext&, const fs::path&, std::string_view, const fs::path&) const {
  return true;
}
bool AppWatching::part_closed(const JobContext&, const fs::path&, const std::optional<std::string>&) const {
  return true;
}
std::chrono::seconds AppWatching::recheck_interval(const std::optional<std::string>&) const {
  return std::chrono::seconds(5);
}
std::string AppDescription::part_display_name(std::string_view) const { return display_name(); }
std::vector<fs::path> ChangePlanning::files_rewritten_with(const fs::path&) const { return {}; }
void ChangePlanning::rewrite_done(const fs::path&, const fs::path&) const {}

std::string AppDescription::waiting_change_text(const Pending& pending,
                                                const std::vector<OfferedModel>& served) const {
  const std::string name = display_name();
  switch (pending.change.kind) {
    case PendingChange::Kind::Disconnect:
      return app_text("{} goes back to your own setup once it's closed; it uses {} until then", {name, kProduct});
    case PendingChange::Kind::Update:
      return app_text("{} takes up the models serving now once it's closed", {name});
    case PendingChange::Kind::Connect:
      break;
  }
  const auto& model = pending.change.model;
  if (model && !find_offered(served, *model)) {
    return app_text("{} switches to {} once it's closed, but {} isn't serving now", {name, *model, *model});
  }
  // With nothing served and no model named there is nothing to switch to yet: the app waits for
  // a model as a whole.
  auto chosen = resolve_app_model(served, model);
  if (!chosen) return app_text("{} switches to a model once one serves and it's closed", {name});
  const OfferedModel* entry = find_offered(served, *chosen);
  return app_text("{} switches to {} once it's closed", {name, entry ? route_label(*entry) : *chosen});
}

Result<ChangeReport, CoreError> ChangeApplying::apply_waiting_change(const JobContext& job,
                                                                     const fs::path& connect_dir,
                                                                     const std::vector<OfferedModel>& served,
                                                                     const Pending& pending) const {
  switch (pending.change.kind) {
    case PendingChange::Kind::Disconnect: return disconnect_integration(job, connect_dir, std::nullopt, false);
    case PendingChange::Kind::Update:
      return ChangeReport{};
    case PendingChange::Kind::Connect:
      break;
  }
  ConnectOptions options;
  options.model = pending.change.model;
  return connect_integration(job, connect_dir, served, options);
}

Result<ChangeReport, CoreError> ChangeApplying::retick_app(const JobContext& job, const fs::path& connect_dir,
                                                           const std::vector<OfferedModel>& served,
                                                           const ConnectOptions& options,
                                                           const std::vector<PausedFile>&) const {
  return connect_integration(job, connect_dir, served, options);
}

bool ChangePlanning::models_available(const std::vector<OfferedModel>& served) const { return !served.empty(); }
bool ChangeApplying::unticks_at_shutdown() const { return true; }
bool ChangeApplying::unticks_without_model() const { return true; }

Result<void, CoreError> ChangeApplying::untick_app(const JobContext& job, const fs::path& connect_dir,
                                                   const Record& record) const {
  auto undone = undo_app_records(job, connect_dir, id(), record.path);
  if (!undone) return fail(std::move(undone).error());
  return {};
}

std::optional<std::string> ChangeApplying::remove_untick_leftovers(const fs::path&) const { return std::nullopt; }

std::string model_label(std::string_view model, const std::vector<OfferedModel>* served,
                        const std::map<std::string, std::string>& labels) {
  if (served) {
    for (const auto& m : *served) {
      if (m.name != model) continue;
      if (m.display_name) return *m.display_name;
      break;
    }
  }
  if (!labels.empty()) {
    auto it = labels.find(std::string(model));
    if (it != labels.end()) return it->second;
  }
  return std::string(model);
}

std::string AppDescription::connected_text(const std::optional<std::string>& model,
                                           const std::vector<OfferedModel>* served,
                                           const std::map<std::string, std::string>& labels) const {
  if (!model) return "Connected";
  const bool missing = served && !find_offered(*served, *model);
  return app_text("Connected · {}{}", {model_label(*model, served, labels), missing ? " · model not serving now" : ""});
}

const Integration* Registry::find(std::string_view id) const {
  for (const auto& app : apps_) {
    if (app->descriptor().id == id) return app.get();
  }
  return nullptr;
}

}  // namespace vurn_core::connect
