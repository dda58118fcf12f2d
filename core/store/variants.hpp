#pragma once

// The engine build candidates in preference order, as build-name suffixes after "linux-x64":
// "-vulkan", "-" + a pin, and "" for the CPU build. The store client walks them to pick a build.
//
// With a pin in TESSARYN_ENGINE_BUILD the list is ["-" + pin, ""] (the pin "cpu" gives [""]);
// without one it is "-vulkan" when nvidia-smi or rocm-smi is on PATH, then "". The store context
// works it out once and keeps it.

#include <string>
#include <vector>

namespace vurn_core::store {

// Works the list out and logs it.
std::vector<std::string> find_engine_build_candidates();

}  // namespace vurn_core::store
