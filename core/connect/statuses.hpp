#pragma once

// The app list's lines: one entry per app (in the registry's order) and per project folder an
// app's records name, with its status text, the files concerned, the model the agent wrote and a
// state code.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/connected.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/used.hpp"

namespace vurn_core::connect {

inline constexpr std::uint8_t kNotConnected = 255;

struct AppStatus {
  std::string status;
  std::string files;
  std::optional<std::string> project;
  std::optional<std::string> model;
  const Integration* integration = nullptr;
  std::uint8_t state = kNotConnected;  // 0 connected, 1 edited, 2 missing, 3 unreadable, 255 none
};

// `root` is the data root; `served` the models serving now when known, `labels` model name ->
// label. Never fails.
std::vector<AppStatus> list_app_statuses(const Registry& apps, const std::filesystem::path& root, UsedAppsMemo& used,
                                         const std::vector<ConnectedApp>& records,
                                         const std::vector<OfferedModel>* served,
                                         const std::map<std::string, std::string>& labels);

}  // namespace vurn_core::connect
