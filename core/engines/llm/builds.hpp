#pragma once

// Engine builds this computer cannot run, kept in engines/llm/unusable-builds.json, and the GPU
// check of one installed build (its listing must show a device of the build's kind), remembered in
// the build folder's .build-checked marker. Everything here blocks; async callers use the
// blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/gpu.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/store/markers.hpp"

namespace vurn_core::engines::llm::builds {

inline constexpr const char* kCheckedMarker = ".build-checked";

// One build that failed on this computer's GPU.
struct Unusable {
  std::string build;                  // the variant ("vulkan"; "" for the CPU build)
  std::optional<std::string> sha256;  // of the archive that failed
  std::optional<std::string> driver;  // the GPU driver's description at the time
  std::string vurn;                   // the agent version that recorded it
  std::string error;
  friend bool operator==(const Unusable&, const Unusable&) = default;
};

// engines/llm/llama under the data root: where the language-model server's build lives.
std::filesystem::path llama_build_dir(const std::filesystem::path& root);
// engines/llm under the data root: where the model-swapping proxy lives.
std::filesystem::path llm_engine_dir(const std::filesystem::path& root);

std::filesystem::path unusable_builds_path(const std::filesystem::path& root);

// The recorded entries; empty when the file is missing, unreadable or malformed.
std::vector<Unusable> load_unusable_builds(const std::filesystem::path& root);

// An entry applies under the current driver description: one recorded with a driver while that
// driver is current, or one recorded without a driver, by this agent version, while there is no
// driver.
bool in_force(const Unusable& entry, const std::optional<std::string>& driver);

// {build, sha256} of the entries in force that have a sha256, in file order.
std::vector<store::UnusableMark> unusable_skip_keys(const std::filesystem::path& root,
                                                    const std::optional<std::string>& driver);

// Records one failure: entries no longer in force are dropped, an entry for the same build and
// sha256 is not written twice. Saves from several callers are serialised, so none is lost.
Result<void, CoreError> save_unusable_builds(const std::filesystem::path& root, const std::string& build,
                                             const std::string& sha256, const std::optional<std::string>& driver,
                                             const std::string& error);

// "<sha256> <variant> <driver>": the content of .build-checked for an artifact that passed.
std::string check_key(const std::string& sha256, const std::string& variant,
                      const std::optional<std::string>& driver);

struct BuildCheck {
  enum class Outcome {
    Passed,      // a device of its kind, a matching marker, no check needed, or the listing did not run
    GpuFailure,  // the build cannot use the GPU here
    Failed,      // the listing failed for another reason
  };
  Outcome outcome = Outcome::Passed;
  std::string why;
};

// The GPU check of the build installed in `dir`: a CUDA build must list a CUDA device, the Vulkan
// build a Vulkan device; other builds pass. A build that lists its device gets the marker.
BuildCheck check_build(gpu::GpuProbe& probe, const std::filesystem::path& dir, const std::string& variant,
                       const std::string& sha256, const std::optional<std::string>& driver);

}  // namespace vurn_core::engines::llm::builds
