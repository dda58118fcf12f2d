#pragma once

// Opus packets to 16 kHz mono 16-bit WAV, with libopus. The decoder is created at 16,000 Hz, so
// no resampling follows; stereo is mixed down sample by sample.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/result.hpp"
#include "core/serve/audio/stream.hpp"

namespace vurn_core::serve::audio {

// The header and one hour of 16 kHz 16-bit mono audio: a longer WAV is refused.
inline constexpr std::size_t kMaxWavBytes = 115'200'044;

// Decodes `stream` packet by packet into a WAV file (44-byte header, then the samples). A packet
// that fails is concealed with audio of the last good frame's length. `label` ("ogg-opus" or
// "webm-opus") names the audio in the refusals.
Result<std::string, AudioUploadError> decode_opus_to_wav(const OpusStream& stream, std::string_view label);

// A stereo sample pair as one mono sample: each side halved (truncating toward zero), then added.
inline std::int16_t mix_to_mono(std::int16_t left, std::int16_t right) {
  return static_cast<std::int16_t>(left / 2 + right / 2);
}

// The 44-byte header of a 16 kHz mono 16-bit WAV file of `data_bytes` bytes of samples.
std::string wav_header(std::uint32_t data_bytes);

}  // namespace vurn_core::serve::audio
