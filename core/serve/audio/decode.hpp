#pragma once

// Preparing an uploaded transcription form for the speech-to-text server. WAV, MP3 and FLAC go
// on as they came; Opus audio in Ogg or WebM is decoded here to 16 kHz mono WAV and sent in a
// new form that keeps the other fields byte for byte. The file's kind is told by its first bytes.
// CPU-bound: run it on a blocking worker.

#include <string>
#include <string_view>

#include "core/foundation/result.hpp"
#include "core/serve/audio/stream.hpp"

namespace vurn_core::serve::audio {

struct DecodedUpload {
  std::string content_type;  // the Content-Type to send with the body
  // The new form when `rebuilt`; empty otherwise, for the upload goes on unchanged (uncopied).
  std::string body;
  // What was found: "wav", "mp3", "flac", "ogg-opus", "webm-opus", "no form" or "no file".
  std::string format;
  bool rebuilt = false;
};

// A form that can't be read is not refused: it goes on unchanged as "no form" or "no file" and
// the server judges it.
Result<DecodedUpload, AudioUploadError> decode_uploaded_audio(std::string_view content_type, std::string_view body);

}  // namespace vurn_core::serve::audio
