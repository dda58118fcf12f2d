/*
 * Turns one uploaded audio form into a request to the local speech-to-text server, and the answer
 * into a reply. handle_transcription() checks the request, reads the body through the host,
 * prepares it under a process-wide permit, reserves memory for a rebuilt form, then sends it and
 * reads the answer. Failures on the way become replies with `error` set, while the server's own
 * answer is passed on with its status, good or bad. A shared pointer keeps the upload alive for
 * both the preparation job and the sender.
 */
#include "core/serve/speech.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>

#include "core/http/client.hpp"
#include "core/json/parse.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::serve::speech {

namespace {

constexpr const char* kRequests = "vurn_core::requests";
constexpr const char* kSpeech = "vurn_core::serve::speech";
constexpr std::string_view kRefused = "transcription refused";
constexpr std::string_view kFailed = "transcription failed";
constexpr std::size_t kSendPiece = 256 * 1024;

// One upload is prepared at a time in the whole process, the others wait in arrival order: the
// permit bounds the memory that decoding takes.
runtime::Semaphore& preparation_permit() {
  // A function-local static is made once, on first use, and shared by all requests; a semaphore
  // made per call would bound nothing.
  static const std::shared_ptr<runtime::Semaphore> permit = runtime::Semaphore::create(1);
  return *permit;
}

std::uint64_t whole_ms(runtime::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Fractions are cut off, so 1.9 ms gives 1. A negative span gives 0, since the cast would turn
  // it into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// For these kinds handle_transcription() answers 503 and asks for another try; other send errors
// give 502.
bool no_connection(http::ErrorKind kind) {
  return kind == http::ErrorKind::connection_refused || kind == http::ErrorKind::host_unreachable ||
         kind == http::ErrorKind::name_not_resolved;
}

// The body sent from the shared upload, a piece at a time, so that it is never copied whole.
http::BodyProducer pieces_of(std::shared_ptr<const std::string> body) {
  // The offset sits behind a pointer so that the non-mutable lambda can advance it; copies of the
  // producer share it and go on from the same place.
  auto at = std::make_shared<std::size_t>(0);
  return [body = std::move(body), at]() -> boost::asio::awaitable<std::optional<std::string>> {
    if (*at >= body->size()) co_return std::nullopt;
    // A body of 600000 bytes goes out as 262144, 262144 and 75712 bytes, and the next call gives
    // no value to mark the end. An empty body ends at once.
    std::size_t n = std::min(kSendPiece, body->size() - *at);
    std::string piece = body->substr(*at, n);
    *at += n;
    co_return piece;
  };
}

}  // namespace

bool is_form_content_type(std::string_view value) {
  bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
  return visible && value.starts_with("multipart/form-data");
}

TranscriptionReply transcription_error_reply(std::string_view title, int status, std::string message) {
  // Logged first, because the message is moved into the reply below.
  LOG_INFO(kRequests, title, {"path", kPath}, {"status", status}, {"why", message});
  TranscriptionReply reply;
  reply.status = status;
  reply.error = std::move(message);
  return reply;
}

TranscriptionReply audio_error_reply(const audio::AudioUploadError& error) {
  using Kind = audio::AudioUploadError::Kind;
  switch (error.kind) {
    case Kind::Unsupported:
      return transcription_error_reply(
          kRefused, 415, "Vurn takes WAV, MP3 and FLAC audio, and Opus audio in WebM or Ogg. This upload is " + error.text + ".");
    case Kind::Unreadable:
      return transcription_error_reply(kRefused, 400, "Vurn couldn't read this " + error.format + " audio: " + error.text + ".");
    // Leaves the switch for the 413 below, which a kind without its own case would get too.
    case Kind::TooLong: break;
  }
  return transcription_error_reply(kRefused, 413, "The audio is longer than an hour; send it in parts.");
}

std::string_view classify_transcription_error(std::string_view body) {
  std::string why;
  // A body that isn't a JSON object, or whose "error" isn't a string, leaves `why` empty.
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    if (const json::Value* error = parsed->find("error"); error && error->is_string()) {
      why = std::string(error->as_string());
      std::transform(why.begin(), why.end(), why.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
    }
  }
  auto has = [&](std::string_view word) { return why.find(word) != std::string::npos; };
  // The order decides when several words occur: "Model can't decode this" is put down to the
  // audio, not the model. Fixed phrases also keep the server's own text out of the log.
  if (has("decode") || has("audio") || has("wav")) return "it couldn't read the audio";
  if (has("model")) return "its model failed";
  if (why.empty()) return "no reason given";
  return "another error";
}

namespace {
// The speech-to-text server's request: a rebuilt form as it was made, else the upload itself,
// sent piece by piece from the bytes the request holds.
http::ClientRequest inference_request(std::uint16_t port, audio::DecodedUpload& decoded,
                                      const std::shared_ptr<const std::string>& upload) {
  http::ClientRequest send;
  send.method = "POST";
  send.url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
  send.headers.set("content-type", decoded.content_type);
  if (decoded.rebuilt) {
    // Moves the form out of `decoded`, so its size must be read before this; `format` stays usable
    // for the later log lines.
    send.body = std::move(decoded.body);
  } else {
    // A producer doesn't tell its total length, so it is stated here.
    send.headers.set("content-length", std::to_string(upload->size()));
    send.body_stream = pieces_of(upload);
  }
  send.connect_timeout = std::chrono::seconds(10);
  send.idle_timeout = std::chrono::seconds(600);
  send.head_timeout = std::chrono::milliseconds(0);
  send.total_timeout = std::chrono::milliseconds(0);
  return send;
}
}  // namespace

boost::asio::awaitable<TranscriptionReply> handle_transcription(TranscriptionRequest request) {
  runtime::Clock& clock = *request.clock;
  if (!request.serving)
    co_return transcription_error_reply(kRefused, 503, "No speech-to-text model is serving on this computer.");
  if (!request.content_type || !is_form_content_type(*request.content_type))
    co_return transcription_error_reply(kRefused, 400, "send the audio as multipart/form-data, in a field named file");
  const SpeechServing serving = *request.serving;
  const std::string content_type = *request.content_type;

  // Read only after the checks above, so a request they refuse doesn't have its body loaded into
  // memory here.
  auto read = co_await request.host->read_body();
  if (!read) co_return transcription_error_reply(kRefused, read.error().status, read.error().message);
  auto upload = std::make_shared<const std::string>(std::move(*read));
  LOG_INFO(kRequests, "received", {"path", kPath}, {"bytes", upload->size()});
  // Taken once the upload has arrived: the time covers the wait for the permit, the preparation
  // and the transcription, but not the upload.
  const runtime::Instant started = clock.now();
  const runtime::WallTime started_wall = clock.wall_now();

  // Preparation, one upload at a time. The job holds the upload itself, so the bytes live on
  // even if this request were dropped while the job runs.
  std::optional<Result<audio::DecodedUpload, audio::AudioUploadError>> prepared;
  {
    // The enclosing block ends the permit's life before the sending, so the next upload can be
    // prepared while this one is transcribed.
    auto permit = co_await preparation_permit().acquire();
    auto job = [prepare = request.prepare, upload, content_type] { return prepare(content_type, *upload); };
    bool crashed = false;
    try {
      prepared.emplace(co_await runtime::spawn_blocking(std::move(job)));
    } catch (...) {
      // An exception becomes a 500 reply instead of leaving the coroutine.
      crashed = true;
    }
    if (crashed || !permit) co_return transcription_error_reply(kFailed, 500, "Vurn couldn't prepare the audio");
  }
  if (!*prepared) co_return audio_error_reply(prepared->error());
  audio::DecodedUpload decoded = std::move(**prepared);
  prepared.reset();

  // Only a rebuilt form needs a further reservation. It must come before inference_request(),
  // which moves the form away and with it the size to reserve.
  if (decoded.rebuilt) {
    auto reserved = request.host->reserve(decoded.body.size());
    if (!reserved) co_return transcription_error_reply(kRefused, reserved.error().status, reserved.error().message);
  }

  auto answer = co_await request.client->send(inference_request(serving.port, decoded, upload));
  if (!answer) {
    if (no_connection(answer.error().kind))
      co_return transcription_error_reply(kFailed, 503, "The speech-to-text model is starting; try again in a moment.");
    LOG_DEBUG(kSpeech, "whisper-server didn't answer", {"error", answer.error().text()});
    co_return transcription_error_reply(kFailed, 502, "the speech-to-text model didn't answer");
  }
  int status = answer->status();
  std::optional<std::string> answer_type;
  if (auto t = answer->headers().get("content-type")) answer_type = std::string(*t);
  auto body = co_await answer->read_all(std::numeric_limits<std::size_t>::max());
  if (!body) co_return transcription_error_reply(kFailed, 502, "the speech-to-text model's answer broke off");
  runtime::Duration elapsed = clock.now() - started;
  std::uint64_t total_ms = whole_ms(elapsed);

  // Only a 2xx answer is reported to the host as finished; others are just logged, with a short
  // reason.
  if (status >= 200 && status <= 299) {
    LOG_INFO(kRequests, "reply finished", {"destination", "local"}, {"model", serving.model}, {"audio", decoded.format},
             {"total_ms", total_ms}, {"bytes", body->size()});
    // Records the size of the upload as received, not of a rebuilt form, and the time in
    // fractional seconds: 1500 ms is 1.5.
    request.host->finished(FinishedTranscription{upload->size(), serving.model, started_wall,
                                                 std::chrono::duration<double>(elapsed).count()});
  } else {
    LOG_INFO(kRequests, "transcription failed", {"path", kPath}, {"status", status}, {"audio", decoded.format},
             {"why", classify_transcription_error(*body)}, {"total_ms", total_ms});
  }
  TranscriptionReply reply;
  reply.status = status;
  reply.content_type = std::move(answer_type);
  reply.body = std::move(*body);
  co_return reply;
}

}  // namespace vurn_core::serve::speech
