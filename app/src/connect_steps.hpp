#pragma once

// What the files of the `connect` and `disconnect` commands share: the app registry the command
// line makes, the API an app is pointed at, what a running agent offers the apps, the project
// folder a person names, and the steps the command runner (connect.cpp) calls: the list
// (connect_list.cpp), one app's connect (connect_one.cpp) and one app's disconnect
// (disconnect.cpp).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/cli.hpp"
#include "app/src/runner.hpp"
#include "core/connect/routes.hpp"
#include "core/connect/user_apps.hpp"

namespace tessaryn::connect_cli {

namespace fs = std::filesystem;
namespace cn = vc::connect;
using boost::asio::awaitable;

// The registry over this user's folders, pointed at the local API at `api_base`.
struct CliApps : cn::UserApps {
  CliApps(CliContext& ctx, std::string api_base)
      : cn::UserApps(setup_for(ctx, std::move(api_base)), ctx.clock, *ctx.connect) {}

  static cn::AppsSetup setup_for(CliContext& ctx, std::string api_base);
};

// False only when the folder is certainly not there (a folder that can't be looked at counts as
// there: the steps that read it say what is wrong).
bool connect_folder_exists(const fs::path& dir);

// The local API an agent that does not answer would serve on.
std::string offline_api(const CliContext& ctx);

// A path as a person reads it: the home folder as "~".
std::string shown(const fs::path& path, const CliContext& ctx);

// What the running agent offers the apps: its serving language models under the routing in force,
// and a label for each model it knows.
struct Offer {
  std::vector<cn::OfferedModel> served;
  std::map<std::string, std::string> labels;
};

Result<Offer, CoreError> offer_of(const StatusSnapshot& snapshot, const fs::path& root);

// A project folder made absolute; `resolve` also resolves its links (then it must exist).
Result<std::string, CoreError> project_folder(const fs::path& given, bool resolve);

// `connect --list`: the apps with a connection, a waiting change or a file in need of recovery,
// one line each.
awaitable<Result<void, CoreError>> list_apps(CliContext& ctx);
// `connect TOOL`: the options checked, then the preview alone with `--print`, else the change.
awaitable<Result<void, CoreError>> connect_one(const CliCommand::Connect& c, CliContext& ctx);
// `disconnect TOOL [--project DIR]`.
awaitable<Result<void, CoreError>> disconnect_one_app(const std::string& tool,
                                                      const std::optional<fs::path>& project_given,
                                                      CliContext& ctx);

}  // namespace tessaryn::connect_cli
