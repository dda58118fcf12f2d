#pragma once

// Apps put back while no language model serves, and at the agent's shutdown, listed in
// `paused.json` to be ticked again when a model serves (or at the next start).

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/connect/job.hpp"
#include "core/connect/offered.hpp"
#include "core/connect/paused_list.hpp"
#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// Whether the list holds the app as a whole (an entry of it without a project).
bool is_app_paused_everywhere(const std::filesystem::path& connect_dir, std::string_view app);

// The connect folders whose apps a run put back for the agent's shutdown: that run neither
// reconnects their apps nor applies their waiting changes afterwards. Folders are never taken off
// the list; they compare as text or component by component. Any thread may use the list.
class UntickedFolders {
 public:
  UntickedFolders() = default;
  UntickedFolders(const UntickedFolders&) = delete;
  UntickedFolders& operator=(const UntickedFolders&) = delete;

 private:
  friend void note_folder_unticked(UntickedFolders& list, const std::filesystem::path& connect_dir);
  friend bool is_folder_unticked(const UntickedFolders& list, const std::filesystem::path& connect_dir);

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> folders_;  // guarded by mu_
};
void note_folder_unticked(UntickedFolders& list, const std::filesystem::path& connect_dir);
bool is_folder_unticked(const UntickedFolders& list, const std::filesystem::path& connect_dir);

// The note the agent's shutdown pass leaves in the connect folder once it has put the apps back for
// its stop (`agent-stopped`, an empty owner-only file): every program of the person
// sees from then on that an app connected now would be pointed at an agent that is going, and a
// connect is refused. The agent's next start takes it away before it answers any command.
Result<void, CoreError> note_apps_put_back_for_stop(const std::filesystem::path& connect_dir);
bool apps_put_back_for_stop(const std::filesystem::path& connect_dir);
Result<void, CoreError> forget_apps_put_back_for_stop(const std::filesystem::path& connect_dir);

bool apps_are_paused(const std::filesystem::path& connect_dir);
// Whether an app that uses the Claude gateway is put back to be connected again or waits to be
// connected (pending.json): the gateway listens before either names its port.
bool claude_app_waiting(const std::filesystem::path& connect_dir);

// The untick pass: puts back every connected app that may go now (`include_claude`: at shutdown,
// every app; otherwise the apps that go while no model serves) and lists it, unless it has a
// waiting disconnect. An app is listed before it is put back and taken off the list again when
// that fails, so that a kill in between never forgets an app that went back. Returns the apps
// unticked.
Result<std::vector<Paused>, CoreError> untick_connected_apps(const JobContext& job, const Registry& apps,
                                                             const std::filesystem::path& connect_dir,
                                                             bool include_claude);
// The tick-again pass: reconnects the listed apps (with their model only when a model of that
// name is served); an app that fails stays listed, and so does an app through the Claude gateway
// unless `claude_served`. Nothing once the folder's apps were put back for shutdown.
Result<std::vector<Paused>, CoreError> retick_connected_apps(const JobContext& job, const Registry& apps,
                                                             const std::filesystem::path& connect_dir,
                                                             const UntickedFolders& unticked,
                                                             const std::vector<OfferedModel>& served,
                                                             bool claude_served = true);
// With no model served, unticks; without `claude_served` (the Claude gateway can't hold its port,
// or the agent holds no serving port) the apps through the gateway go too, as at shutdown. Then
// ticks again (nothing while none is served; no app through the gateway without `claude_served`).
// The apps unticked, then those ticked again.
Result<std::vector<Paused>, CoreError> sync_apps_with_serving(const JobContext& job, const Registry& apps,
                                                              const std::filesystem::path& connect_dir,
                                                              const UntickedFolders& unticked,
                                                              const std::vector<OfferedModel>& served,
                                                              bool claude_served = true);
// The shutdown pass: notes the folder on `unticked` as put back for shutdown, settles what a change
// cut short left (with the job's deadline, the agent's pass), then unticks every app.
Result<std::vector<Paused>, CoreError> untick_apps_for_shutdown(const JobContext& job, const Registry& apps,
                                                                const std::filesystem::path& connect_dir,
                                                                UntickedFolders& unticked);
// Takes the app (its entry without a project) off the list; whether it was there.
Result<bool, CoreError> update_paused_apps(const JobContext& job, const std::filesystem::path& connect_dir,
                                           std::string_view app);
// The same for every entry of the app, its projects' too.
Result<bool, CoreError> take_app_off_paused_list(const JobContext& job, const std::filesystem::path& connect_dir,
                                                 std::string_view app);

// The disconnect of an app that only waits to be ticked again when a model serves: when it is
// listed (`every_project`: any entry of it, else its entry without a project) and has no
// connection now, what its untick left goes, it comes off the list, and the report's one line says
// that it stays off. None when that does not apply: the caller disconnects the app (an app that
// is listed and connected as well comes off the list all the same).
Result<std::optional<ChangeReport>, CoreError> keep_paused_app_off(const JobContext& job,
                                                                   const ChangeApplying& app,
                                                                   const std::filesystem::path& connect_dir,
                                                                   bool every_project);

}  // namespace vurn_core::connect
