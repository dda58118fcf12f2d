#pragma once

// What the request side decided for one attempt, carried with the upstream request to the reply
// side: where the request went, the dialect the client speaks and the one the destination is
// spoken to in, the translation between them, and what the reply side does with the reply (re-cut
// a chat stream, translate back, watch for stalls, meter). The reply side reads it and decides
// nothing again; only what the reply itself says (its content type) is left to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vurn_core::serve {

// The API a request body is written in.
enum class Dialect : std::uint8_t { ChatCompletions, Messages, Responses, Other };

// The dialect of a route of the local API ("/v1/messages" is Messages).
constexpr Dialect dialect_of_route(std::string_view path) noexcept {
  if (path == "/v1/chat/completions") return Dialect::ChatCompletions;
  if (path == "/v1/messages") return Dialect::Messages;
  if (path == "/v1/responses") return Dialect::Responses;
  return Dialect::Other;
}

// How the request is turned into the destination's dialect, and its reply back.
enum class Translation : std::uint8_t {
  None,               // sent and answered in the client's own dialect
  MessagesOverChat,   // an Anthropic Messages request sent as chat completions
  ResponsesOverChat,  // a Responses request sent as chat completions
};

struct UpstreamDecision {
  enum class Destination : std::uint8_t { Local, Peer, Cloud };
  Destination destination = Destination::Local;
  std::string served_by;  // "local", "peer" or the provider's id
  Dialect client_dialect = Dialect::Other;
  Dialect upstream_dialect = Dialect::Other;
  Translation translation = Translation::None;

  // What the reply side does with the reply.
  // The reply is a chat-completions body (the client's route, or the translation's): a stream of
  // it is re-cut on line ends and its tool calls' extra content kept.
  bool chat_reply = false;
  // A Messages reply translated back names this model (the client's "model" text; empty when none).
  std::string reply_model;
  // A streamed reply of this computer's engine is watched for stalls: the model asked and the
  // port the engine runs on; none: not watched.
  struct StallWatch {
    std::string model;
    std::uint16_t engine_port = 0;
  };
  std::optional<StallWatch> stall_watch;
  // Metering inputs of the request as sent; no model: the reply is not metered.
  std::optional<std::string> meter_model;
  std::uint64_t prompt_chars = 0;
  bool stream = false;  // the request asked for a streamed reply
};

}  // namespace vurn_core::serve
