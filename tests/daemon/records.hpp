#pragma once

// The agent's records as a handler's test builds them: every concern's record, empty, side by
// side, as the loop holds them.

#include "core/daemon/state.hpp"
#include "core/lifecycle/deploy.hpp"
#include "core/state/desired.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_test {

struct AgentRecords {
  vurn_core::daemon::Device device;
  vurn_core::state::desired::DesiredState desired;
  vurn_core::lifecycle::Models models;
  vurn_core::daemon::LocalCommands commands;
  vurn_core::daemon::TaskWatches watches;
  vurn_core::daemon::Serving serving;
  vurn_core::daemon::Apps apps;
  vurn_core::daemon::Catalogue catalogue;
  vurn_core::state::model_settings::ModelSettingsMap model_settings;
  vurn_core::daemon::TelemetryInputs inputs;

  vurn_core::daemon::StatusInputs status() const {
    return {device, desired, models, serving, apps, catalogue, model_settings, inputs};
  }
};

}  // namespace vurn_test
