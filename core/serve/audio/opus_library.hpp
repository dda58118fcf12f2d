#pragma once

// libopus, opened when the first Opus upload is decoded (core/foundation/library.hpp).

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::serve::audio {

// Opens libopus once per process; its failure says which package to install.
const Result<void, CoreError>& open_opus_library();

}  // namespace vurn_core::serve::audio
