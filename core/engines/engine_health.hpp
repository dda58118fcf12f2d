#pragma once

// The status records of the inference side: one engine's health and one GPU device.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/gpu.hpp"
#include "core/foundation/error.hpp"

namespace vurn_core::engines {

// Where a failure lies, as far as what a person does about it differs: with the model store (not
// reached, or refusing what was asked of it) or with the engine itself. It travels beside the
// failure's text, so that what is said of a failure never depends on how its text begins.
enum class FailureCause : std::uint8_t { Engine, ModelStore };

// The cause of a failure of the engines' work: the model store's for the store's errors.
inline FailureCause failure_cause(const CoreError& error) noexcept {
  return error.is(ErrorKind::ArtifactStore) || error.is(ErrorKind::NoArtifact) ? FailureCause::ModelStore
                                                                               : FailureCause::Engine;
}

// One inference engine's health. The maps are ordered by key bytes.
struct EngineHealth {
  std::string kind;
  bool running = false;
  std::vector<std::string> models;
  std::map<std::string, std::uint32_t> contexts;
  std::map<std::string, std::uint64_t> budgets;
  std::optional<std::string> error;
  std::map<std::string, std::string> left_out;
  std::optional<std::string> build;
  std::optional<FailureCause> error_cause{};  // beside `error`

  friend bool operator==(const EngineHealth&, const EngineHealth&) = default;
};

}  // namespace vurn_core::engines
