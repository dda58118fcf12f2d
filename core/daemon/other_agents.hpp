#pragma once

// How a connect, wherever it runs (the command line, the desktop), tells another data folder's
// agent from a person's own entry that bears the name of ours: it asks the address whether a
// Tessaryn Vurn of this account answers there, and looks for the file in the connect records of
// the other data folders known here.

#include "core/connect/apps.hpp"
#include "core/foundation/user_dirs.hpp"
#include "core/runtime/clock.hpp"

namespace vurn_core::daemon {

// The asking (a health request on loopback, within 2 s: it blocks the calling thread) and the
// other data folders: the default one and the installed service's. The clock outlives what it
// gives.
connect::OtherAgents other_agents_here(const UserDirs& dirs, runtime::Clock& clock);

}  // namespace vurn_core::daemon
