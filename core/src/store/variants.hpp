#pragma once

// The engine build variants in preference order ("-vulkan", ..., and "" for the CPU build), as
// the store client walks them to name candidate builds ("linux-x64" + variant).
//
// The engine subsystem owns the GPU probe and registers its list with
// set_engine_build_variants; until it does, the list is made once from TESSARYN_ENGINE_BUILD
// (a pin gives "-" + pin alone) or the presence of nvidia-smi or rocm-smi on PATH ("-vulkan",
// then ""), and kept for the life of the process.

#include <functional>
#include <string>
#include <vector>

namespace vurn_core::store {

std::vector<std::string> engine_build_variants();

// Replaces the source of the list (an empty function restores the built-in one).
void set_engine_build_variants(std::function<std::vector<std::string>()> source);

}  // namespace vurn_core::store
