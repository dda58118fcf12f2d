#include "core/transport/messages.hpp"

#include <cmath>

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

template <class T>
void member_if(Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.member(key, *v);
}

void write_event(Writer& w, const telemetry::analytics::Event& e) {
  w.begin_object()
      .member("event", e.event)
      .member("event_id", e.event_id)
      .member("occurred_at", e.occurred_at)
      .member("schema_version", e.schema_version)
      .member("release", e.release)
      .member("consent_generation", e.consent_generation)
      .member("properties", e.properties)
      .end_object();
}

}  // namespace

double round_2_decimals(double v) { return std::round(v * 100.0) / 100.0; }

std::string to_json_text(const LifecycleMessage& m) {
  std::string out = fresh_buffer();
  Writer(out).begin_object().member("status", m.status).member("agent_version", m.agent_version).end_object();
  return out;
}

std::string to_json_text(const CommandResult& m) {
  std::string out = fresh_buffer();
  Writer(out).begin_object().member("status", m.status).member("output", m.output).end_object();
  return out;
}

std::string to_json_text(const ModelStatusMessage& m) {
  std::string out = fresh_buffer();
  Writer w(out);
  w.begin_object();
  member_if(w, "installed", m.installed);
  member_if(w, "running", m.running);
  member_if(w, "serving", m.serving);
  member_if(w, "pid", m.pid);
  member_if(w, "serving_pid", m.serving_pid);
  member_if(w, "serving_port", m.serving_port);
  member_if(w, "serving_alias", m.serving_alias);
  member_if(w, "backup", m.backup);
  member_if(w, "load_state", m.load_state);
  member_if(w, "load_error", m.load_error);
  member_if(w, "load_state_at", m.load_state_at);
  w.end_object();
  return out;
}

std::string to_json_text(const DeployProgress& m) {
  std::string out = fresh_buffer();
  Writer(out)
      .begin_object()
      .member("stage", m.stage)
      .member("progress_pct", static_cast<unsigned>(m.progress_pct))
      .member("bytes_done", m.bytes_done)
      .member("total_bytes", m.total_bytes)
      .end_object();
  return out;
}

std::string to_json_text(const MetricsSample& m) {
  std::string out = fresh_buffer();
  Writer w(out);
  w.begin_object()
      .member("timestamp", m.timestamp)
      .member("cpu_usage", m.cpu_usage)
      .member("ram_usage", m.ram_usage)
      .member("ram_headroom_gb", m.ram_headroom_gb)
      .member("storage_available_gb", m.storage_available_gb)
      .member("temperature_celsius", m.temperature_celsius)
      .member("gpu_usage", m.gpu_usage)
      .member("battery_percent", m.battery_percent)
      .member("power", m.power)
      .member("tokens_per_second", m.tokens_per_second)
      .member("ttft_ms", m.ttft_ms)
      .member("serving_model", m.serving_model)
      .member("serving_pipeline_id", m.serving_pipeline_id)
      .member("serving_endpoint", m.serving_endpoint);
  w.key("routing");
  if (m.routing) {
    w.value(*m.routing);
  } else {
    w.null();
  }
  if (m.routing_refused) w.member("routing_refused", *m.routing_refused);
  w.member("setup_attempt_id", m.setup_attempt_id).member("consent_generation", m.consent_generation);
  w.end_object();
  return out;
}

std::string to_json_text(const ModelResult& m) {
  using namespace std::chrono;
  const auto span = nanoseconds(std::llround(m.duration_seconds * 1e9));
  const auto end = m.start + duration_cast<system_clock::duration>(span);
  std::string out = fresh_buffer();
  Writer(out)
      .begin_object()
      .member("model_id", m.model_id)
      .member("model_type", m.model_type)
      .member("sub_model_type", m.sub_model_type)
      .member("model_output_type", m.model_output_type)
      .member("model_output", m.model_output)
      .member("model_output_confidence", m.model_output_confidence)
      .member("model_output_start_time", telemetry::analytics::rfc3339_utc(m.start))
      .member("model_output_end_time", telemetry::analytics::rfc3339_utc(end))
      .member("model_output_duration", round_2_decimals(m.duration_seconds))
      .member("model_output_metadata", m.model_output_metadata)
      .end_object();
  return out;
}

std::string to_json_text(const LogRecord& m) {
  std::string out = fresh_buffer();
  Writer(out)
      .begin_object()
      .member("message", m.message)
      .member("severity", m.severity)
      .member("category", m.category)
      .end_object();
  return out;
}

std::string analytics_body(const std::vector<telemetry::analytics::Event>& events) {
  std::string out = fresh_buffer();
  Writer w(out);
  if (events.size() == 1) {
    write_event(w, events.front());
    return out;
  }
  w.begin_object().key("events").begin_array();
  for (const auto& e : events) write_event(w, e);
  w.end_array().end_object();
  return out;
}

}  // namespace vurn_core::transport::messages
