/*
 * Pins the exact JSON text that the transport messages turn into. The first test builds each
 * message with chosen fields set or left alone, serializes them all into one table and compares
 * the strings. The second checks the rounding helper by itself, with values on both sides of zero.
 * No transport or runtime is involved, so a failure here points to the serialization.
 */
#include "core/transport/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace msg = vurn_core::transport::messages;
using namespace std::chrono_literals;

// Comparing text rather than parsed values also fixes key order, number format and how an unset
// field looks. That last rule differs by message: a model status leaves unset keys out, while
// metrics write them as null, except routing_refused, which is left out.
TEST(WireMessages, ExactJsonForms) {
  msg::ModelStatusMessage serving_only;
  // Setting a field to false is not the same as leaving it unset: this gives {"serving":false},
  // while an untouched message gives {}.
  serving_only.serving = false;
  // The values are matched to the fields by position, so reordering the struct's fields would
  // shift them, silently where the types agree.
  msg::ModelStatusMessage full{true, true, true, 4242, 4243, 8081, "qwen", false, "loaded", "boom", 12.5};

  // The measurements not set here keep their default and appear as -1.0, whereas the optional
  // fields appear as null.
  msg::MetricsSample bare;
  bare.timestamp = 1700000000.25;
  // Must print as 0.1. Widening this float to double before printing would give
  // 0.10000000149011612.
  bare.cpu_usage = 0.1F;
  bare.ram_usage = 50.0F;
  bare.ram_headroom_gb = 3.25;
  bare.tokens_per_second = 2.0F;

  msg::MetricsSample rich = bare;
  rich.power = "mains";
  // JSON has no NaN, so the expected text has null for this key.
  rich.cpu_usage = std::numeric_limits<float>::quiet_NaN();
  rich.serving_model = "m";
  rich.serving_pipeline_id = "p";
  rich.serving_endpoint = "http://10.0.0.2:8090";
  // A default report is enough to make routing an object instead of null; its own unset fields are
  // then written as false or null inside it.
  rich.routing = vurn_core::routing::report::RoutingStatusReport{};
  rich.routing->policy_id = "pol";
  rich.routing->revision = "r1";
  rich.routing_refused = vurn_core::policy::RoutingRefusal{std::string("r2"), "bad"};
  rich.setup_attempt_id = "att";
  rich.consent_generation = 3;

  msg::ModelResult result;
  result.model_id = "qwen";
  result.model_type = "generation";
  result.sub_model_type = "text_generation";
  // This is 2023-11-14T22:13:20Z, printed without a fraction because it is a whole second. The end
  // time adds the full 1.234 s and reads 22:13:21.234Z, although the duration field is rounded to
  // 1.23.
  result.start = std::chrono::system_clock::time_point(1'700'000'000s);
  result.duration_seconds = 1.234;
  // A null stored as metadata is kept as a key. It also comes before source in the output, so the
  // metadata follows insertion order and not the alphabet.
  result.model_output_metadata["tokens_generated"] = vurn_core::json::Value(nullptr);
  result.model_output_metadata["source"] = vurn_core::json::Value("serving_proxy");

  vurn_core::telemetry::analytics::Event e1{"a", "id1", "2026-01-01T00:00:00Z", 1, "2.5.3", 4,
                                          vurn_core::json::Value::object()};
  // Differs from e1 in the id alone. One event is sent as a bare object, whereas two are wrapped
  // in an events array.
  auto e2 = e1;
  e2.event_id = "id2";

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"lifecycle", msg::to_json_text(msg::LifecycleMessage{"online", "2.5.3"}),
       R"({"status":"online","agent_version":"2.5.3"})"},
      {"command result", msg::to_json_text(msg::CommandResult{"failed", "deploy cancelled"}),
       R"({"status":"failed","output":"deploy cancelled"})"},
      {"model status, one key", msg::to_json_text(serving_only), R"({"serving":false})"},
      {"model status, empty", msg::to_json_text(msg::ModelStatusMessage{}), "{}"},
      {"model status, all keys", msg::to_json_text(full),
       R"({"installed":true,"running":true,"serving":true,"pid":4242,"serving_pid":4243,"serving_port":8081,)"
       R"("serving_alias":"qwen","backup":false,"load_state":"loaded","load_error":"boom","load_state_at":12.5})"},
      {"deploy progress", msg::to_json_text(msg::DeployProgress{"downloading", 42, 420, 1000}),
       R"({"stage":"downloading","progress_pct":42,"bytes_done":420,"total_bytes":1000})"},
      {"metrics, unknowns", msg::to_json_text(bare),
       R"({"timestamp":1700000000.25,"cpu_usage":0.1,"ram_usage":50.0,"ram_headroom_gb":3.25,)"
       R"("storage_available_gb":-1.0,"temperature_celsius":-1.0,"gpu_usage":-1.0,"battery_percent":-1.0,)"
       R"("power":null,"tokens_per_second":2.0,"ttft_ms":-1.0,"serving_model":null,"serving_pipeline_id":null,)"
       R"("serving_endpoint":null,"routing":null,"setup_attempt_id":null,"consent_generation":null})"},
      {"metrics, everything", msg::to_json_text(rich),
       R"({"timestamp":1700000000.25,"cpu_usage":null,"ram_usage":50.0,"ram_headroom_gb":3.25,)"
       R"("storage_available_gb":-1.0,"temperature_celsius":-1.0,"gpu_usage":-1.0,"battery_percent":-1.0,)"
       R"("power":"mains","tokens_per_second":2.0,"ttft_ms":-1.0,"serving_model":"m","serving_pipeline_id":"p",)"
       R"("serving_endpoint":"http://10.0.0.2:8090","routing":{"policy_id":"pol","revision":"r1",)"
       R"("override_active":false,"active_rule_id":null,"tripping":null,"last_placement":null},)"
       R"("routing_refused":{"revision":"r2","reason":"bad"},"setup_attempt_id":"att","consent_generation":3})"},
      {"model result", msg::to_json_text(result),
       R"({"model_id":"qwen","model_type":"generation","sub_model_type":"text_generation",)"
       R"("model_output_type":"text","model_output":"stats_only","model_output_confidence":1.0,)"
       R"("model_output_start_time":"2023-11-14T22:13:20Z","model_output_end_time":"2023-11-14T22:13:21.234Z",)"
       R"("model_output_duration":1.23,"model_output_metadata":{"tokens_generated":null,"source":"serving_proxy"}})"},
      {"log record", msg::to_json_text(msg::LogRecord{"disk \"full\"", "warning", "engines"}),
       R"({"message":"disk \"full\"","severity":"warning","category":"engines"})"},
      {"analytics, one event", msg::analytics_body({e1}),
       R"({"event":"a","event_id":"id1","occurred_at":"2026-01-01T00:00:00Z","schema_version":1,)"
       R"("release":"2.5.3","consent_generation":4,"properties":{}})"},
      {"analytics, two events", msg::analytics_body({e1, e2}),
       R"({"events":[{"event":"a","event_id":"id1","occurred_at":"2026-01-01T00:00:00Z","schema_version":1,)"
       R"("release":"2.5.3","consent_generation":4,"properties":{}},{"event":"a","event_id":"id2",)"
       R"("occurred_at":"2026-01-01T00:00:00Z","schema_version":1,"release":"2.5.3","consent_generation":4,)"
       R"("properties":{}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(WireMessages, RoundingToTwoDecimalsGoesHalfAwayFromZero) {
  EXPECT_EQ(msg::round_2_decimals(1.234), 1.23);
  // 0.125 is exact in binary, so this is a true tie at the third decimal. Rounding half to even
  // would give 0.12, and rounding half up would turn the negative case into -0.12.
  EXPECT_EQ(msg::round_2_decimals(0.125), 0.13);
  EXPECT_EQ(msg::round_2_decimals(-0.125), -0.13);
  EXPECT_EQ(msg::round_2_decimals(2.0), 2.0);
}
