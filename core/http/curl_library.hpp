#pragma once

// libcurl, opened when the first request that needs it is sent (core/foundation/library.hpp).

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::http::detail {

// Opens libcurl once per process; its failure says which package to install.
const Result<void, CoreError>& open_curl();

}  // namespace vurn_core::http::detail
