#pragma once

// What the request side decided for one attempt, carried with the upstream request to the reply
// side: where the request went, the client's route (read from its path once, where the request
// came in) with the dialect it speaks and the one the destination is spoken to in, the translation
// between them, and what the reply side does with the reply (re-cut a chat stream, translate back,
// keep an Anthropic stream alive, watch for stalls, meter). The reply side reads it and decides
// nothing again; only what the reply itself says (its content type) is left to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vurn_core::serve {

// The API a request body is written in.
enum class Dialect : std::uint8_t { ChatCompletions, Messages, Responses, Other };

// A route of the local API as its path names it, read once where the request comes in and carried
// with it: every step asks this reading, none looks at the path again for what the route is.
struct ApiRoute {
  enum class Kind : std::uint8_t {
    None,                 // not an inference route
    ChatCompletions,      // "/v1/chat/completions"
    Completions,          // "/v1/completions"
    Messages,             // "/v1/messages"
    MessagesTokenCount,   // "/v1/messages/count_tokens"
    Responses,            // "/v1/responses"
    ResponsesTokenCount,  // "/v1/responses/input_tokens"
  };
  Kind kind = Kind::None;

  // The dialect of the body, for translation: ChatCompletions, Messages or Responses for those
  // routes; Other for the rest (a token count is passed on as the client wrote it).
  constexpr Dialect dialect() const noexcept {
    if (kind == Kind::ChatCompletions) return Dialect::ChatCompletions;
    if (kind == Kind::Messages) return Dialect::Messages;
    if (kind == Kind::Responses) return Dialect::Responses;
    return Dialect::Other;
  }
  // "/v1/messages" and its token count: error replies take the Anthropic shape, and a streamed
  // reply is kept alive as Anthropic streams are.
  constexpr bool anthropic() const noexcept { return kind == Kind::Messages || kind == Kind::MessagesTokenCount; }
  constexpr bool inference() const noexcept { return kind != Kind::None; }
  // A route that only counts a request's tokens.
  constexpr bool counts_tokens() const noexcept {
    return kind == Kind::MessagesTokenCount || kind == Kind::ResponsesTokenCount;
  }
  // An inference whose requests are counted and tracked: any but the token counts.
  constexpr bool counted() const noexcept { return inference() && !counts_tokens(); }
  bool operator==(const ApiRoute&) const = default;
};

constexpr ApiRoute api_route(std::string_view path) noexcept {
  using Kind = ApiRoute::Kind;
  if (path == "/v1/chat/completions") return {Kind::ChatCompletions};
  if (path == "/v1/completions") return {Kind::Completions};
  if (path == "/v1/messages") return {Kind::Messages};
  if (path == "/v1/messages/count_tokens") return {Kind::MessagesTokenCount};
  if (path == "/v1/responses") return {Kind::Responses};
  if (path == "/v1/responses/input_tokens") return {Kind::ResponsesTokenCount};
  return {};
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
  ApiRoute route;         // the client's, as the request came in; its dialect is the client's
  Dialect upstream_dialect = Dialect::Other;
  Translation translation = Translation::None;

  // What the reply side does with the reply (besides what the route says).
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
