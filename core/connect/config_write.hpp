#pragma once

// The guarded replacement of an app's configuration file, the journalled rename that puts a file
// prepared under another name into place, and the folders a first change creates.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/connect/job.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// What write_app_config_file expects to find just before it renames its file into place. It views
// the caller's text, which must outlive the write: made in the call's arguments, never kept.
struct Expect {
  enum class Kind : std::uint8_t { Nothing, NoFile, Text };
  Kind kind = Kind::Nothing;
  std::string_view text;

  static Expect nothing() { return {}; }
  static Expect no_file() { return {Kind::NoFile, {}}; }
  static Expect exactly(std::string_view text) { return {Kind::Text, text}; }
  // The expectation of a file last read as `content` (none: it did not exist).
  static Expect as_read(const std::optional<std::string>& content) {
    return content ? exactly(*content) : no_file();
  }
  // A text about to go would leave the view without its bytes.
  static Expect as_read(std::optional<std::string>&& content) = delete;
};

// Replaces an app's file with `text`: through a symbolic link to its final target (the link
// stays), keeping the old file's permission bits, creating the folder when missing. Just before
// the rename the target is compared with the expectation; a mismatch leaves the file as it is and
// is refused with category `config_changed`. Other failures are Io.
Result<void, CoreError> write_app_config_file(const std::filesystem::path& path, std::string_view text,
                                              Expect expect);

// Gives `target` the text (none: removes it) under the job's hold of the connect lock, or under one
// it takes when the job carries none, with the single-file journal beside the target's record
// path, so that a crash between is finished or undone by the recovery, which also clears the
// temporaries of a write it cut short. No record is kept for the target.
Result<void, CoreError> write_config_file_locked(const JobContext& job, const std::filesystem::path& connect_dir,
                                                 std::string_view app, const std::filesystem::path& target,
                                                 const std::optional<std::string>& text);

// Removes an app's file that a change created, where the write went: through symbolic links at
// their final target (the links stay, as they were before the change), with the folders the change
// created for it.
Result<void, CoreError> remove_app_config_file(const std::filesystem::path& path,
                                               const std::optional<std::string>& created_dir);

// The outermost folder above `file` (its links' final target) that does not exist (the one a write
// must create, with everything below it); none when the file's own folder exists.
std::optional<std::filesystem::path> outermost_missing_folder(const std::filesystem::path& file);

// Removes the empty folders that a change created: from the folder of the file (its links' final
// target) upward while inside
// `created_dir`, stopping at the first that cannot be removed. Nothing without `created_dir`.
void remove_created_folders(const std::filesystem::path& file, const std::optional<std::string>& created_dir);

}  // namespace vurn_core::connect
