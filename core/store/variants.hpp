#pragma once

// The engine build candidates in preference order, as build-name suffixes after "linux-x64":
// "-vulkan", "-" + a pin, and "" for the CPU build. The store client walks them to pick a build.
//
// engine_build_candidates makes the list once per process: with a pin in TESSARYN_ENGINE_BUILD it
// is ["-" + pin, ""] (the pin "cpu" gives [""]); without one it is "-vulkan" when nvidia-smi or
// rocm-smi is on PATH, then "".

#include <functional>
#include <string>
#include <vector>

namespace vurn_core::store {

std::vector<std::string> engine_build_candidates();

// The list the store walks: engine_build_candidates unless a test replaced its source.
std::vector<std::string> engine_build_variants();

// Replaces the source of engine_build_variants (an empty function restores the candidates).
void set_engine_build_variants(std::function<std::vector<std::string>()> source);

// Forgets the computed candidates, so the next call computes and logs them again (tests).
void reset_engine_build_candidates();

}  // namespace vurn_core::store
