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

const char* model_state_name(ModelState s) noexcept {
  switch (s) {
    case ModelState::Starting: return "Starting";
    case ModelState::Loading: return "Loading";
    case ModelState::Loaded: return "Loaded";
    case ModelState::Idle: return "Idle";
    case ModelState::Failed: return "Failed";
  }
  return "Starting";
}

const char* step_state_word(StepState s) noexcept {
  switch (s) {
    case StepState::InUse: return "in_use";
    case StepState::Ready: return "ready";
    case StepState::Failing: return "failing";
    case StepState::Unavailable: return "unavailable";
  }
  return "unavailable";
}

const char* peer_trouble_word(PeerTrouble t) noexcept {
  switch (t) {
    case PeerTrouble::Refused: return "refused";
    case PeerTrouble::Blocked: return "blocked";
    case PeerTrouble::Silent: return "silent";
  }
  return "refused";
}

}  // namespace vurn_core::status
