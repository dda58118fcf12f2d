#pragma once

// The coding apps the agent connects: the one list of them, in the order every loop over apps
// keeps (the command line's names and usage text, the connect prompt's watch, the rows the pages
// show, the upkeep). An app is its folder under core/connect/apps/ and one line of this list.
//
// The list holds each app's description and how its integration is made; it reaches no app's
// internals, so that the engine's own modules can read descriptions by id.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/descriptors.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::connect {

class Integration;
class ProcessInspector;
struct EngineState;

// The local API's base address on loopback, without "/v1" ("http://127.0.0.1:8100").
std::string local_api_base(std::uint16_t port);

// The local API's base address the apps are pointed at: a fixed one (a command's, from the
// running agent's status), or one read each time an app's file is written (the running agent's
// own, from the port its serving proxy holds, which the system picks when asked for port 0).
class ApiBase {
 public:
  ApiBase() = default;
  ApiBase(std::string fixed) : fixed_(std::move(fixed)) {}
  ApiBase(const char* fixed) : fixed_(fixed) {}
  explicit ApiBase(std::function<std::string()> read) : read_(std::move(read)) {}

  // The address now.
  std::string text() const { return read_ ? read_() : fixed_; }

 private:
  std::string fixed_;
  std::function<std::string()> read_;
};

// How a connect tells another data folder's agent from a person's own entry that only bears the
// name of ours (the provider "tessaryn" of Codex and OpenCode).
struct OtherAgents {
  // Whether a Tessaryn Vurn answers at a loopback address (its health reply says so); unset: none
  // is asked.
  std::function<bool(const std::string& address)> answer_at;
  // Other data folders known here (the default one, the installed service's), whose connect
  // records may name the file.
  std::vector<std::filesystem::path> roots;
};

// The user's folders and the agent's addresses that the integrations are made over.
struct AppsSetup {
  UserDirs dirs;
  // The local API the apps are pointed at.
  ApiBase api_base;
  // The Claude gateway's port on 127.0.0.1.
  std::uint16_t gateway_port = 0;
  // Asked right before a file is written that names the gateway's port: why no listener of this
  // account holds it now (the file then isn't written), none when one does. Unset: not asked.
  std::function<std::optional<std::string>()> gateway_not_held;
  std::filesystem::path connect_dir;
  // How an entry named as ours at another address is told from the person's own.
  OtherAgents other_agents;
};

// What an integration is made with; it keeps references to the inspector, the clock and the
// engine's state, which must outlive it.
struct AppEnv {
  const AppsSetup& setup;
  ProcessInspector& inspector;
  runtime::Clock& clock;
  EngineState& state;
};

// One app of the list.
struct AppEntry {
  const AppDescriptor& (*descriptor)();
  std::shared_ptr<const Integration> (*integration)(const AppEnv& env);
};

// The apps this program connects, in order.
std::span<const AppEntry> known_apps();
// The description of an app id of the list; none for any other text.
const AppDescriptor* descriptor_for_app(std::string_view id);
// The ids in order, and as the command line names them in a sentence ("opencode, claude, codex").
std::vector<std::string> app_ids();
std::string app_id_list();

}  // namespace vurn_core::connect
