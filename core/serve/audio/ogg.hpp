#pragma once

// The Ogg page walker of audio uploads: finds the Opus stream among the file's logical streams
// and gives its packets. Page checksums are not checked.

#include "core/foundation/result.hpp"
#include "core/serve/audio/stream.hpp"

namespace vurn_core::serve::audio {

// Walks the pages from the start of `file`. The first stream whose first page holds "OpusHead"
// is used: its first packet is the identification header, its second (the comments) is dropped
// and the others are the audio. A page, segment table or page body cut off by the end of the
// file ends the walk quietly; bytes after a page that don't start a new one fail the walk.
// Without an Opus stream the first other stream names what the file holds.
Result<OpusStream, AudioUploadError> read_ogg_opus(Bytes file);

}  // namespace vurn_core::serve::audio
