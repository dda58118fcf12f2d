#pragma once

// The coding-app commands of the preferences and setup pages: the apps list, connecting,
// disconnecting, cancelling a change that waits for an app to close, and turning the connect
// prompt's invitations back on. The bodies reach the connect engine through `AppsEngine`, whose
// calls block (they take the connect lock and touch the apps' files) and run on the blocking pool.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/env.hpp"
#include "core/connect/change.hpp"
#include "core/connect/rows.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/runtime/clock.hpp"
#include "core/status/records.hpp"

namespace tessaryn::ui::commands {

// The connect engine as these commands use it. App ids are checked by the commands first.
class AppsEngine {
 public:
  virtual ~AppsEngine() = default;
  // One row per app, in the registry's order; fails when the connect records can't be listed.
  virtual vurn_core::Result<std::vector<vurn_core::connect::AppRow>, vurn_core::CoreError> tools(
      const vurn_core::status::StatusSnapshot& snapshot) = 0;
  // Connects the app (a model change when a model is given and the app is connected already),
  // pointed at `api_base` and the snapshot's models.
  virtual vurn_core::connect::ChangeResult connect(const std::string& app, const std::optional<std::string>& model,
                                                   const vurn_core::status::StatusSnapshot& snapshot,
                                                   const std::string& api_base) = 0;
  // Disconnects the app; one that only waits to be connected again when a model serves comes off
  // that list instead (an empty report).
  virtual vurn_core::connect::ChangeResult disconnect(const std::string& app) = 0;
  // Whether a waiting change was cancelled.
  virtual vurn_core::Result<bool, vurn_core::CoreError> cancel_pending(const std::string& app) = 0;
  // The app's invitation record back to the default.
  virtual vurn_core::Result<void, vurn_core::CoreError> invitations_on(const std::string& app) = 0;
};

// The engine over this user's apps and the data root's connect folder, with the settings' serve
// and Claude gateway ports.
std::shared_ptr<AppsEngine> connect_engine(std::filesystem::path root, vurn_core::UserDirs dirs,
                                           vurn_core::runtime::Clock& clock,
                                           const vurn_core::facts::Settings& settings);

// A change report as the pages read it: `info` (the lines of what was done or waits) and `notes`
// (the notes, then the warnings).
vurn_core::json::Value change_reply_json(const vurn_core::connect::ChangeReport& report);

boost::asio::awaitable<Answer> tools(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> connect_tool(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> disconnect_tool(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> cancel_pending_tool(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> invitations_on(CommandEnv& env, const Args& args);

}  // namespace tessaryn::ui::commands
