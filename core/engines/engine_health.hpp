#pragma once

// The status records of the inference side: one engine's health and one GPU device.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/gpu.hpp"

namespace vurn_core::engines {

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

  friend bool operator==(const EngineHealth&, const EngineHealth&) = default;
};

}  // namespace vurn_core::engines
