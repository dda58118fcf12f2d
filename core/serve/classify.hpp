#pragma once

// Sorting out a failed attempt at a destination: credential errors in an error text, a missing
// internet connection or a peer's kind of connection failure in an error's causes, a sampling
// setting a cloud model refuses, and the conversion of an upstream error into the Anthropic
// error form (whole bodies and error events of a stream).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/serve/peers.hpp"

namespace vurn_core::serve {

// Contains "api_key_invalid", "invalid_api_key", "valid api key" or "incorrect api key" (ASCII
// letters in any case).
bool is_api_key_error(std::string_view text);
// A failed name lookup, or a host or network that is unreachable, down or not available.
bool error_is_dns_failure(const http::ClientError& error);
// Refused for a connection turned away, blocked for no route, silent for anything else.
PeerTrouble peer_connect_failure_kind(const http::ClientError& error);
// The connection was refused (nothing listens yet).
bool error_is_connection_refused(const http::ClientError& error);
// The texts of the causes joined with ": ".
std::string upstream_error_text(const http::ClientError& error);

// For a 400 whose text says a setting is deprecated, not supported, unsupported or not allowed:
// the first of temperature, top_p, top_k, frequency_penalty, presence_penalty that the body has
// at its top level and the text names.
std::optional<std::string> refused_setting_in_error(int status, std::string_view text, const json::Value* body);
// A copy without those top-level members.
json::Value json_without_keys(const json::Value& value, std::span<const std::string> keys);

// The Anthropic error value of an upstream error body, or none when it already has that form or
// carries no "message" text.
std::optional<json::Value> classify_upstream_error(int status, const json::Value& body);
// One chunk of an Anthropic event stream with the data of its error events in Anthropic form;
// none when nothing changed.
std::optional<std::string> normalize_anthropic_error_events(std::string_view chunk);

}  // namespace vurn_core::serve
