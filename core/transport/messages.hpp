#pragma once

// The JSON bodies the agent puts on its device keys. Each serialiser writes one compact object
// (no white space) with its keys in the order of the struct; Brennix reads them, the agent never
// reads them back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/policy/document.hpp"
#include "core/routing/report.hpp"
#include "core/telemetry/analytics.hpp"

namespace vurn_core::transport::messages {

struct LifecycleMessage {
  std::string status;  // "online" or "offline"
  std::string agent_version;
};

struct CommandResult {
  std::string status;  // "completed" or "failed"
  std::string output;
};

// Every member is left out when absent: {} is a valid message.
struct ModelStatusMessage {
  std::optional<bool> installed;
  std::optional<bool> running;
  std::optional<bool> serving;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> serving_pid;
  std::optional<std::uint16_t> serving_port;
  std::optional<std::string> serving_alias;
  std::optional<bool> backup;
  std::optional<std::string> load_state;
  std::optional<std::string> load_error;
  std::optional<double> load_state_at;
};

struct DeployProgress {
  std::string stage;  // "downloading", "completed" or "cancelled"
  std::uint8_t progress_pct = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;
};

struct MetricsSample {
  double timestamp = 0;
  float cpu_usage = 0;
  float ram_usage = 0;
  double ram_headroom_gb = 0;
  double storage_available_gb = -1;
  float temperature_celsius = -1;
  float gpu_usage = -1;
  float battery_percent = -1;
  std::optional<std::string> power;  // null when absent
  float tokens_per_second = 0;
  double ttft_ms = -1;
  std::optional<std::string> serving_model;        // null when absent
  std::optional<std::string> serving_pipeline_id;  // null when absent
  std::optional<std::string> serving_endpoint;     // null when absent
  std::optional<routing::report::RoutingStatusReport> routing;  // null when absent
  std::optional<policy::RoutingRefusal> routing_refused;  // left out when absent
  std::optional<std::string> setup_attempt_id;     // null when absent
  std::optional<std::uint64_t> consent_generation;  // null when absent
};

struct ModelResult {
  std::string model_id;
  std::string model_type;      // "generation" or "audio_transcription"
  std::string sub_model_type;  // "text_generation" or "speech_to_text"
  std::string model_output_type = "text";
  std::string model_output = "stats_only";
  float model_output_confidence = 1.0F;
  std::chrono::system_clock::time_point start;  // written as the start and, plus duration, end time
  double duration_seconds = 0;                  // written rounded to 2 decimals
  json::Value model_output_metadata = json::Value::object();
};

struct LogRecord {
  std::string message;
  std::string severity;  // "error", "warning" or "info"
  std::string category;
};

std::string to_json_text(const LifecycleMessage& m);
std::string to_json_text(const CommandResult& m);
std::string to_json_text(const ModelStatusMessage& m);
std::string to_json_text(const DeployProgress& m);
std::string to_json_text(const MetricsSample& m);
std::string to_json_text(const ModelResult& m);
std::string to_json_text(const LogRecord& m);
// One event is written as that event's object; two or more as {"events":[...]} (the caller picks
// at most 50).
std::string analytics_body(const std::vector<telemetry::analytics::Event>& events);

// Multiplies by 100, rounds half away from zero and divides by 100.
double round_2_decimals(double v);

}  // namespace vurn_core::transport::messages
