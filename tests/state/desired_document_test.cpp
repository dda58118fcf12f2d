// The desired state's JSON form: byte-exact round trips, the reading rules and their errors.

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "core/state/desired.hpp"

namespace {

using namespace vurn_core::state::desired;

// Documents as the writer lays them out; each must read and be written back byte for byte.
const char* const kRoundTrips[] = {
    // the empty state: exactly six members
    R"({
  "pipelines": [],
  "routing": {
    "kind": "local"
  },
  "routing_policy": null,
  "telemetry_interval_secs": null,
  "peer_serving_enabled": false,
  "analytics_enabled": false
})",
    // every pipeline kind, unset engine values and ports as null, stopped entries in byte order
    R"({
  "pipelines": [
    {
      "kind": "language_model",
      "pipeline_id": "p1",
      "model_name": "org/model.Q4_K_M.gguf",
      "engine": {
        "n_ctx": 4294967295,
        "n_gpu_layers": null
      },
      "serving": {
        "alias": "chat",
        "origins": [
          "https://b.example",
          "https://a.example"
        ]
      }
    },
    {
      "kind": "audio_transcriber",
      "pipeline_id": "p2",
      "model_name": "whisper.bin",
      "engine": {
        "language": "de",
        "n_threads": 0,
        "beam_size": null
      },
      "serving": {
        "alias": "",
        "origins": [],
        "port": null
      }
    },
    {
      "kind": "audio_transcriber",
      "pipeline_id": "p3",
      "model_name": "w2",
      "engine": {
        "language": null,
        "n_threads": null,
        "beam_size": 5
      },
      "serving": {
        "alias": "w",
        "origins": [],
        "port": 65535
      }
    },
    {
      "kind": "image_classifier",
      "pipeline_id": "p4",
      "model_name": "vision"
    },
    {
      "kind": "audio_classifier",
      "pipeline_id": "p5",
      "model_name": "sound"
    },
    {
      "kind": "language_model",
      "pipeline_id": "p6",
      "model_name": "x",
      "engine": {
        "n_ctx": null,
        "n_gpu_layers": 0
      },
      "serving": null
    }
  ],
  "routing": {
    "kind": "cloud",
    "provider": "openai",
    "model": "gpt"
  },
  "routing_policy": null,
  "telemetry_interval_secs": 18446744073709551615,
  "peer_serving_enabled": true,
  "analytics_enabled": true,
  "analytics_generation": 0,
  "stopped": {
    "Zed": {
      "alias": "z",
      "origins": []
    },
    "abc": {
      "alias": "old",
      "origins": [
        "o"
      ],
      "port": 9000
    }
  },
  "routing_refused": {
    "revision": null,
    "reason": "invalid routing_policy: missing field `default`"
  }
})",
    // a peer route and a refusal with a revision
    R"({
  "pipelines": [],
  "routing": {
    "kind": "peer",
    "addr": "10.0.0.2:8100"
  },
  "routing_policy": null,
  "telemetry_interval_secs": 0,
  "peer_serving_enabled": false,
  "analytics_enabled": false,
  "routing_refused": {
    "revision": "7",
    "reason": "too many backups"
  }
})",
};

// Each text is parsed and rendered again, so a change in indentation, member order or the
// treatment of unset members shows up as a difference. The samples hold both treatments: an
// audio_transcriber's unset port is written as null, while a stopped entry's unset port is left
// out.
TEST(DesiredDocument, RoundTripsByteForByte) {
  for (const char* doc : kRoundTrips) {
    // The second sample sets telemetry_interval_secs to 18446744073709551615, the largest u64. A
    // reader or writer that passed it through a double would round it to 18446744073709551616 and
    // fail the comparison below.
    auto state = parse_desired_state(doc);
    ASSERT_TRUE(state) << state.error().text() << "\n" << doc;
    // The samples end at the closing brace, so a newline added after the document would fail here.
    EXPECT_EQ(render_desired_state(*state), doc);
  }
}

// No top-level member is required: each missing one takes the value it has in a
// default-constructed DesiredState. The result is checked as a value and as text, so the defaults
// and the writer's idea of an empty state cannot drift apart.
TEST(DesiredDocument, EmptyObjectIsTheDefaultState) {
  auto state = parse_desired_state("{}");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, DesiredState{});
  // Relies on the empty state staying the first entry of kRoundTrips. It also shows that unset
  // analytics_generation, stopped and routing_refused are left out, whereas an unset
  // routing_policy and telemetry_interval_secs are written as null.
  EXPECT_EQ(render_desired_state(*state), kRoundTrips[0]);
}

// Inputs that read, and the document the writer makes of them.
struct Normalised {
  const char* input;
  const char* written;  // compact form of the whole document
};

// In the array form, position stands in for the member name.
// ["language_model","p","m",[7],["chat",["o"]]] gives kind, pipeline_id, model_name, engine and
// serving in that order; the one-element engine [7] sets n_ctx to 7 and leaves n_gpu_layers null.
// Repeated keys are accepted in `stopped` because it is a map; a repeated member of a record is
// refused, as kRefused shows.
const Normalised kNormalised[] = {
    // kind last; missing engine and serving; unknown members at every level dropped
    {R"({"x":[{"a":1}],"pipelines":[{"model_name":"m","pipeline_id":"p","extra":null,"kind":"language_model"}]} )",
     R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":null,"n_gpu_layers":null},"serving":null}],"routing":{"kind":"local"},"routing_policy":null,"telemetry_interval_secs":null,"peer_serving_enabled":false,"analytics_enabled":false})"},
    // null serving and null optional members; missing origins; kind in the middle of a route
    {R"({"pipelines":[{"pipeline_id":"p","kind":"audio_transcriber","model_name":"m","engine":{"language":null},"serving":{"alias":"a"}}],"routing":{"provider":"p","kind":"cloud","model":"m"},"routing_policy":null,"routing_refused":null,"telemetry_interval_secs":null,"analytics_generation":null})",
     R"({"pipelines":[{"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"language":null,"n_threads":null,"beam_size":null},"serving":{"alias":"a","origins":[],"port":null}}],"routing":{"kind":"cloud","provider":"p","model":"m"},"routing_policy":null,"telemetry_interval_secs":null,"peer_serving_enabled":false,"analytics_enabled":false})"},
    // the same key twice in `stopped`: the later one stays
    {R"({"stopped":{"b":{"alias":"1"},"a":{"alias":"2","port":1},"b":{"alias":"3"}}})",
     R"({"pipelines":[],"routing":{"kind":"local"},"routing_policy":null,"telemetry_interval_secs":null,"peer_serving_enabled":false,"analytics_enabled":false,"stopped":{"a":{"alias":"2","origins":[],"port":1},"b":{"alias":"3","origins":[]}}})"},
    // the array form of a pipeline and of its records
    {R"({"pipelines":[["language_model","p","m",[7],["chat",["o"]]]]})",
     R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":7,"n_gpu_layers":null},"serving":{"alias":"chat","origins":["o"]}}],"routing":{"kind":"local"},"routing_policy":null,"telemetry_interval_secs":null,"peer_serving_enabled":false,"analytics_enabled":false})"},
    // blanks after the document
    {"{\"peer_serving_enabled\":true}\n \t\r\n",
     R"({"pipelines":[],"routing":{"kind":"local"},"routing_policy":null,"telemetry_interval_secs":null,"peer_serving_enabled":true,"analytics_enabled":false})"},
};

// The input may order members freely and leave out optional ones, but the output has one fixed
// order with the defaults filled in. An audio_transcriber given only "language" therefore comes
// back with n_threads and beam_size as null as well.
TEST(DesiredDocument, ReadsAndNormalises) {
  for (const auto& c : kNormalised) {
    auto state = parse_desired_state(c.input);
    ASSERT_TRUE(state) << state.error().text() << "\n" << c.input;
    EXPECT_EQ(vurn_core::json::write_compact(*state), c.written) << c.input;
    // The documents carry neither installed nor running, so a parsed entry must start with both
    // false instead of claiming something about the machine.
    for (const auto& e : state->pipelines) {
      EXPECT_FALSE(e.installed);
      EXPECT_FALSE(e.running);
    }
  }
}

// Only the start of the message is stored because the reader appends the position after it. A row
// may also stop early: the 1e3 row ends after "floating point" and so leaves open how that number
// is printed.
struct Refused {
  const char* input;
  const char* error;  // the start of the error text
};

// Null is refused for pipelines, routing, stopped and the booleans, and for an engine, although
// the engine may be missing and serving may be null. Numbers fail in two ways: a whole number
// outside the width is an invalid value (65536 for u16, -1 for u32), while one written with a
// fraction or exponent is an invalid type, even 4096.0. An empty array is a valid engine, since
// its members are all optional, so that row fails at serving; for a stopped entry, which needs an
// alias, it is an invalid length.
const Refused kRefused[] = {
    {"", "EOF while parsing a value"},
    {"[]x", "trailing characters"},
    {"{} x", "trailing characters"},
    {"7", "invalid type: integer `7`, expected struct DesiredState"},
    {R"({"pipelines":null})", "invalid type: null, expected a sequence"},
    {R"({"routing":null})", "invalid type: null, expected internally tagged enum Route"},
    {R"({"stopped":null})", "invalid type: null, expected a map"},
    {R"({"peer_serving_enabled":null})", "invalid type: null, expected a boolean"},
    {R"({"analytics_enabled":1})", "invalid type: integer `1`, expected a boolean"},
    {R"({"routing":{"kind":"moon"}})", "unknown variant `moon`, expected one of `local`, `cloud`, `peer`"},
    {R"({"routing":{"kind":"cloud","model":"m"}})", "missing field `provider`"},
    {R"({"telemetry_interval_secs":-1})", "invalid value: integer `-1`, expected u64"},
    {R"({"telemetry_interval_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
    {R"({"analytics_generation":"1"})", "invalid type: string \"1\", expected u64"},
    {R"({"peer_serving_enabled":true,"peer_serving_enabled":true})", "duplicate field `peer_serving_enabled`"},
    // pipelines
    {R"({"pipelines":[{"pipeline_id":"p","model_name":"m"}]})", "missing field `kind`"},
    {R"({"pipelines":[{"kind":"llm","pipeline_id":"p","model_name":"m"}]})",
     "unknown variant `llm`, expected one of `language_model`, `audio_transcriber`, `image_classifier`, "
     "`audio_classifier`"},
    {R"({"pipelines":[{"kind":1,"pipeline_id":"p","model_name":"m"}]})",
     "invalid type: integer `1`, expected variant identifier"},
    {R"({"pipelines":[{"kind":"image_classifier","kind":"image_classifier","pipeline_id":"p","model_name":"m"}]})",
     "duplicate field `kind`"},
    {R"({"pipelines":["x"]})", "invalid type: string \"x\", expected internally tagged enum Pipeline"},
    {R"({"pipelines":[{"kind":"image_classifier","pipeline_id":"p"}]})", "missing field `model_name`"},
    {R"({"pipelines":[{"kind":"image_classifier","model_name":"m","pipeline_id":"p","pipeline_id":"q"}]})",
     "duplicate field `pipeline_id`"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":null}]})",
     "invalid type: null, expected struct LlmEngine"},
    {R"({"pipelines":[{"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":[]  ,"serving":5}]})",
     "invalid type: integer `5`, expected struct SttServing"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","serving":{"origins":[]}}]})",
     "missing field `alias`"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","serving":{"alias":null}}]})",
     "invalid type: null, expected a string"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","serving":{"alias":"a","origins":null}}]})",
     "invalid type: null, expected a sequence"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","serving":{"alias":"a","origins":[1]}}]})",
     "invalid type: integer `1`, expected a string"},
    // integer widths
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":4294967296}}]})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":-1}}]})",
     "invalid value: integer `-1`, expected u32"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":4096.0}}]})",
     "invalid type: floating point `4096.0`, expected u32"},
    {R"({"pipelines":[{"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"n_threads":1e3}}]})",
     "invalid type: floating point"},
    {R"({"pipelines":[{"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","serving":{"alias":"a","port":65536}}]})",
     "invalid value: integer `65536`, expected u16"},
    {R"({"stopped":{"p":{"alias":"a","port":-5}}})", "invalid value: integer `-5`, expected u16"},
    {R"({"telemetry_interval_secs":18446744073709551616})",
     "invalid value: integer `18446744073709551616`, expected u64"},
    {R"({"pipelines":[{"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":99999999999999999999}}]})",
     "invalid value: integer `99999999999999999999`, expected u32"},
    {R"({"stopped":{"p":[]}})", "invalid length 0, expected struct StoppedServing"},
    {R"({"stopped":{"p":7}})", "invalid type: integer `7`, expected struct StoppedServing"},
    {R"({"routing_refused":{"revision":"1"}})", "missing field `reason`"},
};

TEST(DesiredDocument, RefusesWithTheReadersMessage) {
  for (const auto& c : kRefused) {
    auto state = parse_desired_state(c.input);
    // Stops the whole test at the first input that reads, because the error is taken from the
    // result on the next line.
    ASSERT_FALSE(state) << c.input;
    const std::string text = state.error().text();
    // rfind with position 0 can match only at the start of the text, so this is a prefix test; a
    // message found further in gives npos and fails.
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << "input: " << c.input << "\nerror: " << text;
    // The position is demanded for every row, including the empty input and faults found in the
    // meaning of a value and not in its syntax.
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

TEST(DesiredDocument, ErrorsPointAtTheFault) {
  auto state = parse_desired_state("{\n  \"pipelines\": [],\n  \"analytics_enabled\": \"yes\"\n}");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().line, 3u) << state.error().text();
}

// The first entry is valid on its own, yet the result is an error and not a state with one
// pipeline. Unknown members are dropped silently, but an unknown kind is not: skipping the entry
// would lose that pipeline at the next save.
TEST(DesiredDocument, OnePipelineOfAnUnknownKindSpoilsTheDocument) {
  auto state = parse_desired_state(
      R"({"pipelines":[{"kind":"image_classifier","pipeline_id":"a","model_name":"m"},)"
      R"({"kind":"video_classifier","pipeline_id":"b","model_name":"m"}]})");
  EXPECT_FALSE(state);
}

// Here the reader starts from a JSON value that is already parsed, not from document text. The
// same freedoms hold: kind stands in the middle and the engine is missing.
TEST(DesiredDocument, PipelineFromACommandPayload) {
  auto value = vurn_core::json::parse(
      R"({"model_name":"m","kind":"language_model","pipeline_id":"p","serving":{"alias":"a","origins":["o"]}})");
  ASSERT_TRUE(value);
  auto p = deserialize_pipeline(*value);
  ASSERT_TRUE(p) << p.error().text();
  // The kind picks the variant's alternative; std::get throws if the reader chose another one,
  // which fails the test.
  const auto& lm = std::get<Pipeline::LanguageModel>(p->value);
  EXPECT_EQ(lm.pipeline_id, "p");
  // serving is optional and must be known to be set before it is dereferenced below.
  ASSERT_TRUE(lm.serving);
  EXPECT_EQ(lm.serving->origins, std::vector<std::string>{"o"});

  // This is well-formed JSON, so parsing succeeds and the refusal has to come from
  // deserialize_pipeline.
  auto bad = vurn_core::json::parse(R"({"kind":"language_model","pipeline_id":"p"})");
  ASSERT_TRUE(bad);
  auto refused = deserialize_pipeline(*bad);
  ASSERT_FALSE(refused);
  // Compared in full, unlike the prefixes in kRefused: an error from a parsed value carries no "
  // at line " part after the message.
  EXPECT_EQ(refused.error().text(), "missing field `model_name`");
}

}  // namespace
