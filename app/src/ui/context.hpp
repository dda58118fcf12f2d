#pragma once

// The application context the shell starts from: names, the version, the application
// identifier, the embedded pages and the command permissions. Built once, before the first
// window, on a thread of its own; read without locks afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ui/acl.hpp"
#include "app/src/ui/assets.hpp"

namespace tessaryn::ui {

// A semantic version (major.minor.patch, optional pre-release and build).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Nothing when `text` is not a semantic version (numbers without leading zeros, identifiers of
// [0-9A-Za-z-], none empty).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppContext {
  std::string product_name;
  std::string package_name;  // the code package's name
  SemanticVersion version;
  std::string identifier;  // reverse-domain; the GLib program name and the web views' storage folder
  AssetProvider assets;
  std::map<std::string, Permission, std::less<>> manifest;
  AccessTable access;
};

// Builds the context from the program's fixed values; throws std::invalid_argument when the
// version text is not a semantic version.
AppContext build_app_context(AssetProvider assets, std::string_view version_text);

}  // namespace tessaryn::ui
