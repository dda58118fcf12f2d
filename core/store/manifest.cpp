/*
 * Turns manifest bytes into a shared JSON tree and answers questions about it. Parsing checks the
 * schema number and nothing below it, so each lookup walks the tree through helpers that pass null
 * along, and a missing or mistyped level ends as none or as an error. An install asks for the
 * default version first, then whether the agent is new enough for it, then for the archive.
 * Nothing here keeps state between calls.
 */
#include "core/store/manifest.hpp"

#include "core/json/json.hpp"
#include "core/foundation/update.hpp"

namespace vurn_core::store {

namespace {

// Null in gives null out, so lookups can nest these calls without a check between levels; find is
// reached only on an object.
const json::Value* member(const json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->find(key);
}

// A string or number where a level should be counts as absent, which ends the walk there.
const json::Value* object_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_object() ? m : nullptr;
}

// Returns a copy, so the text stays valid after the manifest is released.
std::optional<std::string> string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

}  // namespace

// A document that passes may still lack versions or builds; the lookups report that when asked.
Result<Manifest, CoreError> parse_artifact_manifest(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(CoreError::artifact_store("artifact manifest parse: " + parsed.error().text()));
  auto doc = std::make_shared<json::Value>(std::move(*parsed));
  const json::Value* schema = member(doc.get(), "schema");
  if (schema && schema->is_u64() && schema->as_u64() == 1) return Manifest(std::move(doc));
  // A schema of 2 reads "Some(2)"; a missing one, or the string "1", reads "None".
  std::string found = schema && schema->is_u64() ? "Some(" + std::to_string(schema->as_u64()) + ")" : "None";
  return fail(CoreError::artifact_store("unsupported manifest schema: " + found + " (want 1)"));
}

// Walks defaults, capability, artifact. The version named there isn't checked against the listed
// ones; lookup_manifest_artifact fails later if it is absent.
Result<std::string, CoreError> manifest_default_version(const json::Value& manifest,
                                                        std::string_view capability,
                                                        std::string_view artifact) {
  auto v = string_member(object_member(object_member(&manifest, "defaults"), capability), artifact);
  if (!v) {
    return fail(CoreError::artifact_store("no default version for " + std::string(capability) + "/" +
                                          std::string(artifact) + " in manifest"));
  }
  return *v;
}

std::optional<std::string> manifest_min_agent_version(const json::Value& manifest,
                                                      std::string_view capability,
                                                      std::string_view artifact, std::string_view version,
                                                      std::string_view agent_version) {
  auto v = string_member(
      object_member(object_member(object_member(&manifest, "min_vurn"), capability), artifact), version);
  // No minimum recorded means that any agent may run the version.
  if (!v) return std::nullopt;
  if (update::compare_versions(*v, agent_version)) return v;
  return std::nullopt;
}

// The candidates' order decides, not the manifest's: with candidates linux-x64-vulkan, linux-x64
// and a version listing both, the first is chosen. An unlisted version and a version without a
// fitting build fail with different error kinds.
Result<ManifestArtifact, CoreError> lookup_manifest_artifact(const json::Value& manifest,
                                                             std::string_view capability,
                                                             std::string_view artifact,
                                                             std::string_view version,
                                                             const std::vector<std::string>& candidates) {
  std::string where = std::string(capability) + "/" + std::string(artifact) + "/" + std::string(version);
  const json::Value* art = manifest.is_object() ? object_member(object_member(&manifest, capability), artifact) : nullptr;
  const json::Value* ver = member(art, version);
  if (!ver) return fail(CoreError::artifact_store(where + " not in manifest"));
  if (ver->is_object()) {
    for (const auto& candidate : candidates) {
      const json::Value* entry = ver->find(candidate);
      if (!entry) continue;
      auto path = string_member(entry, "path");
      auto sha = string_member(entry, "sha256");
      if (entry->is_object() && path && sha) return ManifestArtifact{candidate, *path, *sha};
      // A listed candidate with a broken entry ends the search with an error, rather than falling
      // through to a less preferred build.
      return fail(CoreError::artifact_store("manifest " + where + "/" + candidate + " missing path/sha256"));
    }
  }
  return fail(CoreError::no_artifact(where + ": no artifact for " + kPlatformKey + " in the store"));
}

// When two versions list the same archive under different build names, the one earlier in the
// document wins. The digests must match exactly, letter case included.
std::optional<std::string> find_build_by_checksum(const json::Value& manifest, std::string_view capability,
                                                  std::string_view artifact, std::string_view sha256) {
  const json::Value* art = object_member(object_member(&manifest, capability), artifact);
  if (!art) return std::nullopt;
  for (const auto& version : art->members()) {
    if (!version.value.is_object()) continue;
    for (const auto& build : version.value.members()) {
      if (!build.value.is_object()) continue;
      // The first "sha256" member of the build decides, as a map lookup would.
      const json::Value* sha = build.value.find("sha256");
      if (sha && sha->is_string() && sha->as_string() == sha256) return std::string(build.key());
    }
  }
  return std::nullopt;
}

// None covers a gap at any of the four levels as well as a missing or non-string digest; the
// caller can't tell which.
std::optional<std::string> manifest_artifact_checksum(const json::Value& manifest,
                                                      std::string_view capability,
                                                      std::string_view artifact, std::string_view version,
                                                      std::string_view build) {
  const json::Value* b =
      object_member(object_member(object_member(object_member(&manifest, capability), artifact), version), build);
  return string_member(b, "sha256");
}

// The result is a view into the argument, which must outlive it. An empty result doesn't tell the
// plain build from another platform's.
std::string_view build_variant(std::string_view build) {
  std::string_view key = kPlatformKey;
  // substr stops at the end of a short name, so the name compares unequal instead of throwing.
  if (build.substr(0, key.size()) != key) return {};
  build.remove_prefix(key.size());
  while (!build.empty() && build.front() == '-') build.remove_prefix(1);
  return build;
}

}  // namespace vurn_core::store
