#pragma once

// A stand-in coding app of the tests' own, added to the list of apps only by the tests that name
// it: its settings are one JSON file, ~/.echoapp/config.json, whose "provider" object a connect
// points at the agent. Everything that is this app's is in this folder; the list takes one line
// (`echoapp::kEntry`).

#include "core/connect/apps.hpp"

namespace echoapp {

const vurn_core::connect::AppDescriptor& descriptor();
std::shared_ptr<const vurn_core::connect::Integration> integration(const vurn_core::connect::AppEnv& env);

inline constexpr vurn_core::connect::AppEntry kEntry{descriptor, integration};

}  // namespace echoapp
