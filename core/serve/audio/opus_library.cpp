// libopus's functions that the decoder calls, forwarded to the library once it is opened, so that
// a process that decodes no Opus audio never maps it.

#include "core/serve/audio/opus_library.hpp"

#include <opus.h>

#include "core/foundation/library.hpp"

namespace vurn_core::serve::audio {
namespace {

#define VURN_OPUS_FUNCTIONS(X)                                                                        \
  X(OpusDecoder*, opus_decoder_create, (opus_int32 rate, int channels, int* error), (rate, channels, error)) \
  X(int, opus_decode,                                                                                 \
    (OpusDecoder * d, const unsigned char* data, opus_int32 len, opus_int16* pcm, int frames, int fec), \
    (d, data, len, pcm, frames, fec))                                                                 \
  X(void, opus_decoder_destroy, (OpusDecoder * d), (d))                                               \
  X(const char*, opus_strerror, (int error), (error))

enum Function { VURN_OPUS_FUNCTIONS(VURN_LIBRARY_INDEX) kFunctions };
constexpr const char* kNames[] = {VURN_OPUS_FUNCTIONS(VURN_LIBRARY_NAME)};

OnDemandLibrary& library() {
  static OnDemandLibrary lib("libopus.so.0", "libopus0", "Decoding Opus audio", kNames);
  return lib;
}

}  // namespace

const Result<void, CoreError>& open_opus_library() { return library().open(); }

}  // namespace vurn_core::serve::audio

using namespace vurn_core::serve::audio;  // the function indices

VURN_OPUS_FUNCTIONS(VURN_LIBRARY_FORWARD)
