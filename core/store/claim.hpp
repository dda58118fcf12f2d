#pragma once

// Engine folders: the single-flight claim on a folder, marker text, and the "holds an installed
// engine" test. The claims are the artifact store context's: one agent's tasks claim through it.
//
// A claim is not a lock that waits: a task that cannot claim a folder skips the work that needed
// it. Two paths name the same folder when they are equal component by component (repeated
// separators and "." components make no difference; ".." is compared as a component and links
// are not followed).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::store {

// Marker file names inside an engine folder. Every name beginning with "." is bookkeeping.
inline constexpr const char* kChecksumMarker = ".artifact-sha256";
inline constexpr const char* kBuildMarker = ".artifact-build";
inline constexpr const char* kReplacingMarker = ".replacing";
inline constexpr const char* kStagingDir = ".next";
inline constexpr const char* kStagedByMarker = ".staged-by";

// Whether two paths name the same folder by the rule above.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

namespace detail {
struct ClaimedFolders;
}  // namespace detail

class EngineDirClaim {
 public:
  EngineDirClaim(EngineDirClaim&& other) noexcept;
  EngineDirClaim& operator=(EngineDirClaim&& other) noexcept;
  EngineDirClaim(const EngineDirClaim&) = delete;
  EngineDirClaim& operator=(const EngineDirClaim&) = delete;
  // Takes the folder off the claimed list.
  ~EngineDirClaim();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class EngineDirClaims;
  EngineDirClaim(std::shared_ptr<detail::ClaimedFolders> list, std::filesystem::path p)
      : list_(std::move(list)), path_(std::move(p)), live_(true) {}
  void release() noexcept;

  std::shared_ptr<detail::ClaimedFolders> list_;  // kept alive by every claim on it
  std::filesystem::path path_;
  bool live_ = false;
};

// The folders claimed now. Any thread may claim; a claim may outlive the list's owner.
class EngineDirClaims {
 public:
  EngineDirClaims();
  EngineDirClaims(const EngineDirClaims&) = delete;
  EngineDirClaims& operator=(const EngineDirClaims&) = delete;

  // The claim on `dir`, or none when that folder is already claimed here.
  std::optional<EngineDirClaim> claim(const std::filesystem::path& dir);

 private:
  std::shared_ptr<detail::ClaimedFolders> list_;
};

// The trimmed text of a marker read; none when the read failed or nothing is left after trimming.
std::optional<std::string> marker_text(const Result<std::string, CoreError>& read);

// Reads a marker file whole as UTF-8 text (not trimmed). Fails on a missing or unreadable file and
// on text that is not UTF-8.
Result<std::string, CoreError> read_marker_file(const std::filesystem::path& file);

// Writes a marker file whole, no line end, by a plain create-or-truncate write.
Result<void, CoreError> write_marker_file(const std::filesystem::path& file, std::string_view text);

// Trims Unicode white space at both ends.
std::string trim_text(std::string_view text);

// True when `required` is a regular file (links followed) and `dir` holds at least one regular
// file (not a link) whose name does not begin with ".".
bool engine_files_present(const std::filesystem::path& dir, const std::filesystem::path& required);

// root / "engines" / "stt" / "whisper".
std::filesystem::path speech_engine_dir(const std::filesystem::path& root);

}  // namespace vurn_core::store
