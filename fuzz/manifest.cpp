// The artifact store's manifest and the lookups made on it.
#include "core/store/manifest.hpp"
#include "fuzz/fuzz.hpp"

namespace store = vurn_core::store;

// Text that parses as a manifest goes through four lookups for each of two engine names; their
// results are dropped, so no answer is compared with an expected one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = store::parse_artifact_manifest(vurn_fuzz::text(data, size));
  if (!manifest) return 0;
  const auto& m = **manifest;
  for (std::string_view artifact : {"llama-cpp", "whisper-cpp"}) {
    auto version = store::manifest_default_version(m, "engines", artifact);
    // A manifest without a default version still reaches the lookups below, with "1.0" standing
    // in.
    std::string v = version ? *version : "1.0";
    (void)store::manifest_min_agent_version(m, "engines", artifact, v, "2.5.3");
    (void)store::lookup_manifest_artifact(m, "engines", artifact, v, {"linux-x64-vulkan", "linux-x64"});
    (void)store::find_build_by_checksum(m, "engines", artifact, "aaa");
    (void)store::manifest_artifact_checksum(m, "engines", artifact, v, "linux-x64");
  }
  return 0;
}
