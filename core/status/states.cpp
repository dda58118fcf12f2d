#include "core/status/states.hpp"

namespace vurn_core::status {

const char* phase_word(Phase p) noexcept {
  switch (p) {
    case Phase::NeedsSetup: return "needs_setup";
    case Phase::Idle: return "idle";
    case Phase::Deploying: return "deploying";
    case Phase::Serving: return "serving";
  }
  return "needs_setup";
}

const char* model_state_word(ModelState s) noexcept {
  switch (s) {
    case ModelState::Starting: return "starting";
    case ModelState::Loading: return "loading";
    case ModelState::Loaded: return "loaded";
    case ModelState::Idle: return "idle";
    case ModelState::Failed: return "failed";
  }
  return "starting";
}

}  // namespace vurn_core::status
