#pragma once

// The enumerations of the status records.

#include <cstdint>

namespace vurn_core::status {

// The agent's overall state.
enum class Phase : std::uint8_t { NeedsSetup, Idle, Deploying, Serving };

// A model's load state.
enum class ModelState : std::uint8_t { Starting, Loading, Loaded, Idle, Failed };

// A route step's state when the snapshot was made.
enum class StepState : std::uint8_t { InUse, Ready, Failing, Unavailable };

// How the last request to a peer failed.
enum class PeerTrouble : std::uint8_t { Refused, Blocked, Silent };

// The JSON words of the enumerations ("needs_setup", "loaded").
const char* phase_word(Phase p) noexcept;
const char* model_state_word(ModelState s) noexcept;

}  // namespace vurn_core::status
