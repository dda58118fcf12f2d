// The Ogg page walker over any bytes, then the decoder over what it finds. Packets are bounded
// by the input and their count by the packet limit.
#include "fuzz/fuzz.hpp"
#include "core/serve/audio/ogg.hpp"
#include "core/serve/audio/opus.hpp"

namespace audio = vurn_core::serve::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stream = audio::read_ogg_opus({data, size});
  if (!stream) return 0;
  std::size_t bytes = 0;
  for (const auto& p : stream->packets) bytes += p.size();
  if (bytes > size) vurn_fuzz::fault("the packets hold more bytes than the file");
  auto wav = audio::decode_opus_to_wav(*stream, "ogg-opus");
  if (wav && wav->size() > audio::kMaxWavBytes) vurn_fuzz::fault("a WAV of more than an hour");
  return 0;
}
