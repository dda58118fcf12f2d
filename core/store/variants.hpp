#pragma once

// The engine build candidates in preference order, as build-name suffixes after "linux-x64":
// "-vulkan", "-" + a pin, and "" for the CPU build. The store client walks them to pick a build.
//
// With a pinned build (TESSARYN_ENGINE_BUILD) the list is ["-" + pin, ""] (the pin "cpu" gives [""]);
// without one it is "-vulkan" when nvidia-smi or rocm-smi is on PATH, then "". The store context
// works it out once and keeps it.

#include <optional>
#include <string>
#include <vector>

namespace vurn_core::store {

// Works the list out for `pin` and logs it.
std::vector<std::string> find_engine_build_candidates(const std::optional<std::string>& pin);

}  // namespace vurn_core::store
