#pragma once

// The EBML walker of WebM (Matroska) uploads: one pass over the elements, entering the segment,
// the tracks and clusters, collecting the track entries and the frames of every block.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/foundation/result.hpp"
#include "core/serve/audio/stream.hpp"

namespace vurn_core::serve::audio {

// The frames of the first Opus audio track of `file`, with its header from CodecPrivate (or its
// Channels value and no pre-skip when it has none). An element whose data runs past the end of
// the file ends the walk quietly, with what was read until then.
Result<OpusStream, AudioUploadError> parse_webm_audio(Bytes file);

struct LaceSize {
  std::uint64_t size = 0;
  std::size_t length = 0;  // bytes of the number
};

// The first frame's size in an EBML-laced block: `lacing` starts at the frame-count byte, the
// size is the variable-length number after it. Nothing when the bytes don't hold one.
std::optional<LaceSize> read_lace_size(Bytes lacing);

}  // namespace vurn_core::serve::audio
