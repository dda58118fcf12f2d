#pragma once

// libarchive, opened when the first package or update is unpacked (core/foundation/library.hpp).

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core {

// Opens libarchive once per process; its failure says which package to install.
const Result<void, CoreError>& open_archive_library();

}  // namespace vurn_core
