#pragma once

// Schemas a local language-model engine can compile. The engine turns every tool's JSON schema,
// and the schema a request gives for the reply itself, into a grammar for its sampler, and its
// grammar compiler refuses a repetition count of about two thousand or more (a little less for an
// array whose items are limited themselves): one tool whose string may be half a megabyte long
// ("maxLength": 524288, as Claude Code's own tools declare), or whose "pattern" holds "a{0,5000}",
// makes the engine answer 400 "Failed to initialize samplers: failed to parse grammar" to every
// request that carries it. Such a limit is no real limit for a model's reply, so it is dropped
// with room to spare: a size keyword above 1000, and a pattern holding a counted repetition above
// 1000 (the whole pattern: a part of one is another pattern). The schema, its other constraints
// and every smaller limit stay. Cloud providers and peers get the schemas as the client wrote them.

#include <cstdint>
#include <optional>

#include "core/json/value.hpp"

namespace vurn_core::translate {

// The largest count a size keyword ("maxLength", "minLength", "maxItems", "minItems",
// "maxProperties", "minProperties"), or a counted repetition in a "pattern" ("{n}", "{n,}",
// "{n,m}"), may keep in a schema sent to the local engine.
inline constexpr std::uint64_t kEngineSchemaSizeLimit = 1000;

// The request `body` with every size keyword above the limit, and every pattern with a count above
// it, removed from its schemas, or none when no schema has one (the body then goes on as it is).
// The schemas are read in each dialect's shape. Tools: Anthropic Messages ("input_schema"), chat
// completions ("function"."parameters") and Responses ("parameters", and the tools of a
// namespace). The reply's schema: chat completions ("response_format", and the engine's own
// "json_schema"), Responses ("text"."format") and Anthropic Messages ("output_format",
// "output_config"."format").
std::optional<json::Value> fit_schemas_for_engine(const json::Value& body);

}  // namespace vurn_core::translate
