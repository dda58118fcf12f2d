#include "core/transport/messages.hpp"

#include <cmath>

#include "core/json/fields.hpp"
#include "core/json/write.hpp"

namespace vurn_core::transport::messages {

namespace {

using json::Writer;

// Every body starts in a fresh buffer with room for a small message.
std::string fresh_buffer() {
  std::string out;
  out.reserve(128);
  return out;
}

// The compact text of a message written with its field list.
template <class T, class Fields>
std::string fields_text(const T& m, const Fields& fields) {
  std::string out = fresh_buffer();
  Writer w(out);
  json::write_fields(w, m, fields);
  return out;
}

constexpr auto kLifecycleFields = [](auto& f, auto& m) {
  f.required("status", m.status);
  f.required("agent_version", m.agent_version);
};

constexpr auto kCommandResultFields = [](auto& f, auto& m) {
  f.required("status", m.status);
  f.required("output", m.output);
};

constexpr auto kModelStatusFields = [](auto& f, auto& m) {
  f.omittable("installed", m.installed);
  f.omittable("running", m.running);
  f.omittable("serving", m.serving);
  f.omittable("pid", m.pid);
  f.omittable("serving_pid", m.serving_pid);
  f.omittable("serving_port", m.serving_port);
  f.omittable("serving_alias", m.serving_alias);
  f.omittable("backup", m.backup);
  f.omittable("load_state", m.load_state);
  f.omittable("load_error", m.load_error);
  f.omittable("load_state_at", m.load_state_at);
};

constexpr auto kDeployProgressFields = [](auto& f, auto& m) {
  f.required("stage", m.stage);
  f.required("progress_pct", m.progress_pct);
  f.required("bytes_done", m.bytes_done);
  f.required("total_bytes", m.total_bytes);
};

constexpr auto kMetricsSampleFields = [](auto& f, auto& m) {
  f.required("timestamp", m.timestamp);
  f.required("cpu_usage", m.cpu_usage);
  f.required("ram_usage", m.ram_usage);
  f.required("ram_headroom_gb", m.ram_headroom_gb);
  f.required("storage_available_gb", m.storage_available_gb);
  f.required("temperature_celsius", m.temperature_celsius);
  f.required("gpu_usage", m.gpu_usage);
  f.required("battery_percent", m.battery_percent);
  f.nullable("power", m.power);
  f.required("tokens_per_second", m.tokens_per_second);
  f.required("ttft_ms", m.ttft_ms);
  f.nullable("serving_model", m.serving_model);
  f.nullable("serving_pipeline_id", m.serving_pipeline_id);
  f.nullable("serving_endpoint", m.serving_endpoint);
  f.nullable("routing", m.routing);
  f.omittable("routing_refused", m.routing_refused);
  f.nullable("setup_attempt_id", m.setup_attempt_id);
  f.nullable("consent_generation", m.consent_generation);
};

// A result's end: its start plus its duration.
std::chrono::system_clock::time_point end_time(const ModelResult& m) {
  using namespace std::chrono;
  const auto span = nanoseconds(std::llround(m.duration_seconds * 1e9));
  return m.start + duration_cast<system_clock::duration>(span);
}

// The duration is written rounded.
constexpr auto kModelResultFields = [](auto& f, auto& m) {
  f.required("model_id", m.model_id);
  f.required("model_type", m.model_type);
  f.required("sub_model_type", m.sub_model_type);
  f.required("model_output_type", m.model_output_type);
  f.required("model_output", m.model_output);
  f.required("model_output_confidence", m.model_output_confidence);
  f.required("model_output_start_time", telemetry::analytics::rfc3339_utc(m.start));
  f.required("model_output_end_time", telemetry::analytics::rfc3339_utc(end_time(m)));
  f.required("model_output_duration", round_2_decimals(m.duration_seconds));
  f.required("model_output_metadata", m.model_output_metadata);
};

constexpr auto kLogRecordFields = [](auto& f, auto& m) {
  f.required("message", m.message);
  f.required("severity", m.severity);
  f.required("category", m.category);
};

}  // namespace

double round_2_decimals(double v) { return std::round(v * 100.0) / 100.0; }

std::string to_json_text(const LifecycleMessage& m) { return fields_text(m, kLifecycleFields); }
std::string to_json_text(const CommandResult& m) { return fields_text(m, kCommandResultFields); }
std::string to_json_text(const ModelStatusMessage& m) { return fields_text(m, kModelStatusFields); }
std::string to_json_text(const DeployProgress& m) { return fields_text(m, kDeployProgressFields); }
std::string to_json_text(const MetricsSample& m) { return fields_text(m, kMetricsSampleFields); }
std::string to_json_text(const ModelResult& m) { return fields_text(m, kModelResultFields); }
std::string to_json_text(const LogRecord& m) { return fields_text(m, kLogRecordFields); }

std::string analytics_body(const std::vector<telemetry::analytics::Event>& events) {
  std::string out = fresh_buffer();
  Writer w(out);
  if (events.size() == 1) {
    w.value(events.front());
    return out;
  }
  w.begin_object().key("events").begin_array();
  for (const auto& e : events) w.value(e);
  w.end_array().end_object();
  return out;
}

}  // namespace vurn_core::transport::messages
