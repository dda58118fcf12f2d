#pragma once

// The status records of the inference side: one engine's health and one GPU device.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vurn_core::daemon::status {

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

// One GPU device as the engine build's device listing found it.
struct GpuView {
  std::string device;
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;

  friend bool operator==(const GpuView&, const GpuView&) = default;
};

}  // namespace vurn_core::daemon::status
