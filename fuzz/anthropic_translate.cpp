// Chat-completions replies from a cloud provider into Anthropic form. The first byte picks the
// read size; the rest is the upstream body, read as an event stream and as a whole reply. The
// stream must come out as whole events with JSON data, however the body is cut, and the same for
// every read size; a request made of the same bytes translates into a JSON object, and its copy
// for the local engine keeps no tool or reply schema limit the engine can't compile.
#include <string>

#include "fuzz/fuzz.hpp"
#include "core/json/json.hpp"
#include "core/policy/providers.hpp"
#include "core/translate/anthropic.hpp"
#include "core/translate/engine_schemas.hpp"

namespace {

std::string stream(std::string_view body, std::size_t slice) {
  vurn_core::translate::openai_chat::ToolCallExtras extras;
  vurn_core::translate::anthropic::AnthropicReplyTranslator t{"m", true, extras};
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += slice) t.feed(body.substr(i, slice), out);
  t.finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t slice = 1 + data[0] % 64;
  std::string_view body = vurn_fuzz::text(data + 1, size - 1);

  const std::string out = stream(body, slice);
  if (out != stream(body, body.size() + 1)) vurn_fuzz::fault("the events depend on how the body was read", out);
  for (std::string_view rest = out; !rest.empty();) {
    if (!rest.starts_with("event: ")) vurn_fuzz::fault("an event without its name line", out);
    std::size_t data_at = rest.find("\ndata: ");
    std::size_t end = rest.find("\n\n");
    if (data_at == std::string_view::npos || end == std::string_view::npos || data_at > end) {
      vurn_fuzz::fault("an event without its data line", out);
    }
    if (!vurn_core::json::parse(rest.substr(data_at + 7, end - data_at - 7))) {
      vurn_fuzz::fault("event data that is not JSON", rest.substr(0, end));
    }
    rest.remove_prefix(end + 2);
  }

  vurn_core::translate::openai_chat::ToolCallExtras extras;
  vurn_core::translate::anthropic::AnthropicReplyTranslator whole{"m", false, extras};
  std::string message;
  whole.feed(body, message);
  whole.finish(message);
  if (auto parsed = vurn_core::json::parse(body); parsed && !vurn_core::json::parse(message)) {
    vurn_fuzz::fault("a JSON reply translated into something else", message);
  }

  if (auto request = vurn_core::json::parse(body); request && request->is_object()) {
    for (const auto& row : vurn_core::policy::cloud_providers()) {
      auto chat = vurn_core::translate::anthropic::anthropic_to_chat_request(*request, row, extras);
      if (!chat.is_object() || !chat.contains("messages")) vurn_fuzz::fault("a request without messages");
    }
    // The local engine's copy keeps every member and leaves nothing for a second fitting.
    if (auto fitted = vurn_core::translate::fit_schemas_for_engine(*request)) {
      if (!fitted->is_object() || fitted->size() != request->size()) vurn_fuzz::fault("fitting changed the request's members");
      if (vurn_core::translate::fit_schemas_for_engine(*fitted)) vurn_fuzz::fault("a limit left after fitting");
    }
  }
  return 0;
}
