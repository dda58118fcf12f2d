#pragma once

// The dialect translators of the serving proxy: Anthropic Messages and OpenAI Responses requests
// into chat completions for cloud providers that speak only that, and their replies back into
// the client's dialect. Response ids come from `uuid`, "created_at" from the clock; the tool
// calls' extra content is kept in `extras` and put back from it.

#include "core/runtime/clock.hpp"
#include "core/translate/openai_chat/extras.hpp"
#include "core/translate/openai_responses.hpp"
#include "core/serve/translators.hpp"

namespace vurn_core::serve {

DialectTranslators dialect_translators(runtime::Clock& clock, translate::openai_chat::ToolCallExtras& extras,
                                       translate::openai_responses::UuidSource uuid = translate::openai_responses::random_uuid_source());

}  // namespace vurn_core::serve
