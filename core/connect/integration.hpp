#pragma once

// How the connection engine meets a coding app: the roles an app plays (described, its documents
// read, a change planned, a change applied, watched while it runs), the whole integration that
// bundles them, and the registry that turns an app id into its integration.
//
// An integration holds no state: every operation takes what it needs (the connect folder, the
// models offered now, a record or a document) and reads the app's files afresh, so one object
// serves every thread. The registry is a value the agent builds once at its edge (from the user's
// folders) and hands to whatever loops over apps; tests build registries of their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/apply.hpp"
#include "core/connect/descriptors.hpp"
#include "core/connect/doc.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

// What a connect, disconnect, waiting change or tick did: what was done, what happens later, and
// the notes and warnings to show beside it.
struct ChangeReport {
  std::vector<std::string> lines;
  std::vector<std::string> later_lines;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;

  friend bool operator==(const ChangeReport&, const ChangeReport&) = default;
};

// The options of a connect as the command line or the prompt gave them.
struct ConnectOptions {
  std::optional<std::string> model;
  std::optional<std::uint32_t> context;
  std::optional<std::string> project;
  // The person lets the connect replace an entry of their own that bears the name of ours.
  bool replace = false;

  friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

// What a preview shows: the models and the agent's API base address (no "/v1").
struct PreviewTarget {
  std::vector<OfferedModel> served;
  std::string base_url;
};
struct PreviewFile {
  std::string path;
  std::string text;
};
// What a connect would do, without doing it: every file it would write with its new text, and
// the notes on the model it would pick.
struct Preview {
  std::vector<PreviewFile> files;
  std::vector<std::string> notes;
};

using Projects = std::optional<std::vector<std::string>>;

// The roles an app plays, split by who asks: each caller takes the role it needs, and an app
// overrides what it has (a role's defaults are an app without that thing: no parts, no desktop
// app, nothing left beside its files). Every role can name the app.
class AppIdentity {
 public:
  virtual ~AppIdentity() = default;

  virtual const AppDescriptor& descriptor() const = 0;
  std::string id() const { return std::string(descriptor().id); }
  std::string display_name() const { return std::string(descriptor().display_name); }
};

// What the lists, the pages' rows and the command line say of the app.
class AppDescription : public virtual AppIdentity {
 public:
  virtual bool is_installed() const = 0;
  // Whether the list shows the app while nothing of it is connected.
  virtual bool offered() const;
  virtual std::string config_location(const std::optional<std::string>& project) const = 0;
  virtual std::string describe_files(const std::vector<Record>& records,
                                     const std::optional<std::string>& project) const;
  virtual std::optional<std::string> part_only_label(const std::vector<std::string>& parts) const;
  virtual std::string part_display_name(std::string_view part) const;
  virtual std::string app_model_name(std::string_view model) const;
  virtual std::string connected_text(const std::optional<std::string>& model,
                                     const std::vector<OfferedModel>* served,
                                     const std::map<std::string, std::string>& labels) const;
  virtual std::string waiting_change_text(const Pending& pending, const std::vector<OfferedModel>& served) const;
};

// What one of the app's documents says. Documents are plain JSON values (a TOML file's tables as
// objects).
class ConfigReading : public virtual AppIdentity {
 public:
  virtual std::optional<std::string> configured_model(const json::Value& document) const = 0;
  virtual std::optional<std::string> project_of_config(const std::filesystem::path& path) const;
  virtual std::optional<std::string> part_of_document(const json::Value& document) const;
  // The model the person chose in the app since we wrote `written`; none when they did not.
  virtual std::optional<std::string> user_chosen_model(const json::Value& written,
                                                       const json::Value& current) const;
  // The address the document's own entry for an agent of ours points the app at (the provider
  // "tessaryn", or what stands for it), whichever data folder's agent wrote it; none without one.
  // Read at its keys only: the rest of a large file is never made a value.
  virtual std::optional<std::string> agent_address(const ConfigDoc& document) const;
  // A word every such entry spells out in its file (its provider's name); empty when there is none.
  // A file's text that holds neither the word nor a backslash, without which no key or string can
  // spell it otherwise, holds no such entry and need not be read as a document.
  virtual std::string_view agent_entry_word() const;
};

// What a change would be, before anything is written.
class ChangePlanning : public virtual AppIdentity {
 public:
  // Whether a connect can be asked for at all on this computer.
  virtual Result<void, CoreError> preflight() const;
  virtual bool models_available(const std::vector<OfferedModel>& served) const;
  // Every file a connect would write with its new text, and the notes on the model it would pick.
  virtual Result<Preview, CoreError> preview_config(const PreviewTarget& target,
                                                    const ConnectOptions& options) const = 0;
  // The edits that bring a connected document onto the models offered now; none: leave it.
  virtual Result<std::optional<std::vector<KeyEdit>>, CoreError> rewrite_for_models(
      const JobContext& job, const std::filesystem::path& connect_dir, const json::Value& written,
      const json::Value& current, const std::vector<OfferedModel>& served, std::optional<std::uint32_t> context,
      const std::optional<std::string>& model) const = 0;
  // The files a rewrite for the models writes beside `config` (Codex: its model catalog), journaled
  // with it as one change; none by default.
  virtual std::vector<std::filesystem::path> files_rewritten_with(const std::filesystem::path& config) const;
  // After that change was done, what keeps track of those files follows.
  virtual void rewrite_done(const std::filesystem::path& connect_dir, const std::filesystem::path& config) const;
};

// The changes of the app's files, every part of the app under the connect journal.
class ChangeApplying : public virtual AppIdentity {
 public:
  // The clock the integration's jobs read; a change through it recovers the changes cut short on
  // it too.
  virtual runtime::Clock& job_clock() const = 0;
  virtual Result<ChangeReport, CoreError> connect_integration(const JobContext& job,
                                                              const std::filesystem::path& connect_dir,
                                                              const std::vector<OfferedModel>& served,
                                                              const ConnectOptions& options) const = 0;
  virtual Result<ChangeReport, CoreError> disconnect_integration(const JobContext& job,
                                                                 const std::filesystem::path& connect_dir,
                                                                 const Projects& projects, bool force) const = 0;
  virtual Result<ChangeReport, CoreError> apply_waiting_change(const JobContext& job,
                                                               const std::filesystem::path& connect_dir,
                                                               const std::vector<OfferedModel>& served,
                                                               const Pending& pending) const;
  virtual Result<ChangeReport, CoreError> retick_app(const JobContext& job,
                                                     const std::filesystem::path& connect_dir,
                                                     const std::vector<OfferedModel>& served,
                                                     const ConnectOptions& options,
                                                     const std::vector<PausedFile>& files) const;
  virtual bool unticks_at_shutdown() const;
  virtual bool unticks_without_model() const;
  virtual Result<void, CoreError> untick_app(const JobContext& job, const std::filesystem::path& connect_dir,
                                             const Record& record) const;
  // What an untick leaves beside the app's files for the tick again (Codex: its model catalog),
  // removed when the app is to stay off; a line for the user when something had to be kept.
  virtual std::optional<std::string> remove_untick_leftovers(const std::filesystem::path& connect_dir) const;
};

// Whether the app, or one of its parts, runs: what decides when a waiting change may be written
// and what the connect prompt watches for.
class AppWatching : public virtual AppIdentity {
 public:
  virtual bool is_running() const;
  virtual std::vector<std::uint32_t> running_pids() const;
  // The desktop app's identifier and name; empty: the app has none.
  virtual std::pair<std::string, std::string> desktop_app() const;
  virtual std::optional<std::string> running_desktop_client() const;
  virtual bool part_closed_for(const JobContext& job, const std::filesystem::path& connect_dir,
                               std::string_view part, const std::filesystem::path& settings_file) const;
  virtual bool part_closed(const JobContext& job, const std::filesystem::path& connect_dir,
                           const std::optional<std::string>& part) const;
  virtual std::chrono::seconds recheck_interval(const std::optional<std::string>& part) const;
};

// One app whole, as the registry holds it.
class Integration : public AppDescription,
                    public ConfigReading,
                    public ChangePlanning,
                    public ChangeApplying,
                    public AppWatching {
 public:
  Integration(const AppDescriptor& descriptor, runtime::Clock& clock) : descriptor_(descriptor), clock_(clock) {}

  const AppDescriptor& descriptor() const final { return descriptor_; }
  runtime::Clock& job_clock() const final { return clock_; }

 private:
  const AppDescriptor& descriptor_;
  runtime::Clock& clock_;
};

// The label a status line shows for a model: the first served entry of that name's display name
// (walking stops at the first entry of that name), else the label map's, else the name.
std::string model_label(std::string_view model, const std::vector<OfferedModel>* served,
                        const std::map<std::string, std::string>& labels);

// The integrations in the order every loop over apps keeps.
class Registry {
 public:
  Registry() = default;
  explicit Registry(std::vector<std::shared_ptr<const Integration>> apps) : apps_(std::move(apps)) {}

  // The integration whose id is exactly `id`; none otherwise.
  const Integration* find(std::string_view id) const;
  std::span<const std::shared_ptr<const Integration>> all() const { return apps_; }

 private:
  std::vector<std::shared_ptr<const Integration>> apps_;
};

}  // namespace vurn_core::connect
