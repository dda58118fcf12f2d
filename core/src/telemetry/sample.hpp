#pragma once

// One telemetry round's metrics sample: the device readings, the last request's figures and the
// routing state, in the order the metrics message carries them. A figure that cannot be measured
// is -1 (never left out).

#include <cstdint>
#include <optional>
#include <string>

#include "vurn_core/json/value.hpp"

namespace vurn_core::telemetry {

struct MetricsSample {
  double timestamp = 0;  // wall-clock seconds since the Unix epoch, with a fraction
  float cpu_usage = 0;   // percent over all cores
  float ram_usage = 0;   // percent of the total
  double ram_headroom_gb = 0;
  double storage_available_gb = -1;
  float temperature_celsius = -1;
  float gpu_usage = -1;
  float battery_percent = -1;
  std::optional<std::string> power;  // "mains" or "battery"
  float tokens_per_second = 0;       // 0 when not recent
  double ttft_ms = -1;               // -1 when not known or not recent
  std::optional<std::string> serving_model;
  std::optional<std::string> serving_pipeline_id;
  std::optional<std::string> serving_endpoint;
  std::optional<json::Value> routing;          // the routing status report
  std::optional<json::Value> routing_refused;  // the last refused routing policy
  std::optional<std::string> setup_attempt_id;
  std::optional<std::uint64_t> consent_generation;
};

}  // namespace vurn_core::telemetry
