// The Matroska walker over any bytes, then the decoder over the frames it finds. Frames are
// slices of the input, kept up to the packet limit.
#include "fuzz/fuzz.hpp"
#include "core/serve/audio/ebml.hpp"
#include "core/serve/audio/opus.hpp"

namespace audio = vurn_core::serve::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stream = audio::parse_webm_audio({data, size});
  if (!stream) return 0;
  if (stream->packets.size() > audio::kMaxOpusPackets) vurn_fuzz::fault("more packets than the limit");
  for (const auto& p : stream->packets)
    if (p.size() > size) vurn_fuzz::fault("a frame longer than the file");
  auto wav = audio::decode_opus_to_wav(*stream, "webm-opus");
  if (wav && wav->size() > audio::kMaxWavBytes) vurn_fuzz::fault("a WAV of more than an hour");
  return 0;
}
