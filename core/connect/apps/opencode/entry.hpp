#pragma once

// OpenCode as the list of apps names it: its description, and its integration made over this user's
// folders. Kept apart from the integration's header so that the list reaches no app's internals.

#include <memory>

#include "core/connect/descriptors.hpp"

namespace vurn_core::connect {
class Integration;
struct AppEnv;
}  // namespace vurn_core::connect

namespace vurn_core::connect::apps::opencode {

const AppDescriptor& descriptor();
std::shared_ptr<const Integration> integration(const AppEnv& env);

}  // namespace vurn_core::connect::apps::opencode
