#pragma once

// Whether a coding app pointed at this device gets answers now. The connect prompt asks it before
// it invites an app, the connect command before it changes an app's files, and the status carries
// its answer for the windows' Apps page, so that all three say the same of a model whose load
// failed: it serves no app.

#include "core/status/records.hpp"

namespace vurn_core::status {

// A language model of this device that an app's requests reach: installed, serving, run by the
// engine (which then says its context; the engine loads a parked model when a request comes) and
// not failed to load.
bool model_serves_apps(const ModelView& model);

// A model of this device serves apps, or the route in force sends requests to another device or a
// cloud provider.
bool apps_can_be_served(const StatusSnapshot& snapshot);

}  // namespace vurn_core::status
