#pragma once

// POST /v1/audio/transcriptions: the OpenAI-style speech-to-text route, for clients on this
// computer. The upload is read within the serving proxy's body limits, prepared for the local
// whisper-server (Opus audio decoded to WAV, one upload at a time in the whole process), sent to
// it at 127.0.0.1 "/inference", and its answer passed back unchanged. This module holds the order
// of checks, the refusals with their texts, the request log events and the statistics record;
// the router around it reads the body, keeps the budget reservations and writes the reply.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/audio/decode.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::serve::speech {

inline constexpr std::string_view kPath = "/v1/audio/transcriptions";

// The speech-to-text model that serves now, and its server's port on 127.0.0.1.
struct SpeechServing {
  std::string model;
  std::uint16_t port = 0;
};

// A body that could not be taken, or a budget reservation refused: the reply's status and text.
struct BodyRefusal {
  int status = 0;
  std::string message;
};

// The finished-request record of a transcription (its route texts are "none" and "local").
struct FinishedTranscription {
  std::uint64_t audio_bytes = 0;
  std::string model;
  runtime::WallTime started;
  double seconds = 0;
};

// What the flow needs of the serving proxy around it. Reservations made through it are held
// until the request has its reply.
class TranscriptionHost {
 public:
  virtual ~TranscriptionHost() = default;
  // The whole body, read within the request limit, its time limit and the body budget.
  virtual boost::asio::awaitable<Result<std::string, BodyRefusal>> read_body() = 0;
  // `bytes` more of the body budget, without waiting.
  virtual Result<void, BodyRefusal> reserve(std::size_t bytes) = 0;
  // Offers the record without waiting; it is dropped when nobody can take it now.
  virtual void finished(FinishedTranscription record) = 0;
};

using Prepare = std::function<Result<audio::DecodedUpload, audio::AudioUploadError>(std::string_view content_type,
                                                                                   std::string_view body)>;

struct TranscriptionRequest {
  std::optional<SpeechServing> serving;
  std::optional<std::string> content_type;  // the request's header, when it has one
  http::Client* client = nullptr;           // the shared loopback client
  runtime::Clock* clock = nullptr;          // the proxy's (required)
  TranscriptionHost* host = nullptr;
  Prepare prepare = audio::decode_uploaded_audio;
};

// The reply: either a refusal or failure of this endpoint (`error` holds the message of an
// OpenAI-style error body with `status`), or the server's own answer (its status, its
// Content-Type when it sent one, its body). The router adds the CORS headers to both.
struct TranscriptionReply {
  int status = 200;
  std::optional<std::string> error;
  std::optional<std::string> content_type;
  std::string body;
};

boost::asio::awaitable<TranscriptionReply> handle_transcription(TranscriptionRequest request);

// A refusal or failure of the endpoint, logged (INFO, vurn_core::requests) with the path, the
// status and the message as "why". `title` is "transcription refused" or "transcription failed".
TranscriptionReply transcription_error_reply(std::string_view title, int status, std::string message);

// The refusal of an upload that preparation turned down.
TranscriptionReply audio_error_reply(const audio::AudioUploadError& error);

// Why the server turned the audio down, from its error body, in a few fixed words.
std::string_view classify_transcription_error(std::string_view body);

// A Content-Type of visible ASCII (and tabs) that begins with "multipart/form-data" exactly.
bool is_form_content_type(std::string_view value);

}  // namespace vurn_core::serve::speech
