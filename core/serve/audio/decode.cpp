/*
 * Finds the file field of an uploaded form, tells its format from its leading bytes and turns Opus
 * into WAV. The boundary, the parts and the file field are looked up in turn, and a miss at any of
 * these steps passes the upload on unchanged. Opus content then goes through a container reader,
 * the decoder and the form builder, where the first error ends the work. The parts are views into
 * the request body, so that body must outlive the call.
 */
#include "core/serve/audio/decode.hpp"

#include <cstring>

#include "core/serve/audio/ebml.hpp"
#include "core/serve/audio/multipart.hpp"
#include "core/serve/audio/ogg.hpp"
#include "core/serve/audio/opus.hpp"

namespace vurn_core::serve::audio {

namespace {

enum class Kind { Wav, Flac, Mp3, WebM, Ogg };

// The size test comes first because substr throws when the offset lies past the end; a short
// upload simply doesn't match.
bool at(std::string_view s, std::size_t offset, std::string_view what) {
  return s.size() >= offset + what.size() && s.substr(offset, what.size()) == what;
}

Result<Kind, AudioUploadError> sniff(std::string_view c) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(c[i]); };
  if (c.size() >= 12 && at(c, 0, "RIFF") && at(c, 8, "WAVE")) return Kind::Wav;
  if (at(c, 0, "fLaC")) return Kind::Flac;
  // An MPEG frame starts with eleven set bits, and the two layer bits (mask 0x06) tell MP3 from
  // ADTS AAC, which has them zero. So FF FB is MP3 (FB & 06 = 02), while FF F1 falls to the next
  // test (F1 & F6 = F0).
  if (c.size() >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0 && (byte(1) & 0x06) != 0) return Kind::Mp3;
  if (c.size() >= 2 && byte(0) == 0xFF && (byte(1) & 0xF6) == 0xF0) return fail(AudioUploadError::unsupported("AAC"));
  if (at(c, 0, "ID3")) return Kind::Mp3;
  if (at(c, 0, "\x1A\x45\xDF\xA3")) return Kind::WebM;
  if (at(c, 0, "OggS")) return Kind::Ogg;
  if (at(c, 4, "ftyp")) return fail(AudioUploadError::unsupported("MP4"));
  return fail(AudioUploadError::unsupported("a format Vurn doesn't recognise"));
}

DecodedUpload unchanged(std::string_view content_type, std::string_view format) {
  return {std::string(content_type), {}, std::string(format), false};
}

}  // namespace

Result<DecodedUpload, AudioUploadError> decode_uploaded_audio(std::string_view content_type, std::string_view body) {
  auto boundary = form_boundary(content_type);
  if (!boundary) return unchanged(content_type, "no form");
  auto parts = read_form(body, *boundary);
  if (!parts) return unchanged(content_type, "no form");
  auto file = file_part(*parts);
  if (!file) return unchanged(content_type, "no file");

  std::string_view content = (*parts)[*file].content;
  auto kind = sniff(content);
  if (!kind) return fail(std::move(kind).error());
  // Holds an empty stream only until the switch, whose cases either return or assign both it and
  // the label.
  Result<OpusStream, AudioUploadError> stream = OpusStream{};
  std::string_view label;
  switch (*kind) {
    case Kind::Wav: return unchanged(content_type, "wav");
    case Kind::Mp3: return unchanged(content_type, "mp3");
    case Kind::Flac: return unchanged(content_type, "flac");
    case Kind::Ogg:
      stream = read_ogg_opus(bytes_of(content));
      label = "ogg-opus";
      break;
    case Kind::WebM:
      stream = parse_webm_audio(bytes_of(content));
      label = "webm-opus";
      break;
  }
  if (!stream) return fail(std::move(stream).error());
  auto wav = decode_opus_to_wav(*stream, label);
  if (!wav) return fail(std::move(wav).error());
  BuiltForm form = build_audio_form(*parts, *file, *wav);
  return DecodedUpload{std::move(form.content_type), std::move(form.body), std::string(label), true};
}

}  // namespace vurn_core::serve::audio
