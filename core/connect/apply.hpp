#pragma once

// The one place where the agent edits a coding app's configuration file and puts it back. Every
// edit keeps the app's record of that file (what it held before, what the agent wrote, which keys
// are the agent's) and is journalled, so that a crash in the middle is finished or undone by the
// next recovery, and a disconnect gives the file back what it held.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/doc.hpp"
#include "core/connect/job.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/value.hpp"

namespace vurn_core::connect {

// One setting of an app's configuration: a key path from the root and the value to put there.
// A null value is written as null in JSON and removes the key in TOML.
struct KeyEdit {
  std::vector<std::string> key;
  json::Value value;

  friend bool operator==(const KeyEdit&, const KeyEdit&) = default;
};

// The journal key of a key path: its keys joined with "/".
std::string journal_key(const std::vector<std::string>& key);
// A journal key split back at "/".
std::vector<std::string> key_path_of(std::string_view journal_key);

// The keys an undo always puts back, even when somebody changed them since (Codex: `model` and
// `model_reasoning_effort`; the other apps none).
std::vector<std::string> always_restored_keys(std::string_view app);

// The file's text (none: no file yet) with the settings set in order: TOML by the path's
// extension, else a JSON object (a new one holds "$schema" when a schema address is given).
// Nothing is written.
Result<ConfigDoc, CoreError> doc_with_settings(std::optional<std::string_view> text, const std::filesystem::path& path,
                                               const std::vector<KeyEdit>& edits,
                                               std::optional<std::string_view> schema = std::nullopt);
// The text of a new document of the file's kind with the settings set (for printing them).
Result<std::string, CoreError> render_app_config(const std::vector<KeyEdit>& edits, const std::filesystem::path& path,
                                                 std::optional<std::string_view> schema = std::nullopt);

// Whether the file holds every setting: a null one when its key is missing or null, any other
// when its key holds an equal value. A missing or unreadable file holds nothing.
bool config_holds_entries(const std::filesystem::path& path, const std::vector<KeyEdit>& edits);

class PreparedChange;

// Sets the settings in the app's file and keeps its record, under the connect lock: the keys a
// previous change set and this one drops go back to what they held when nobody changed them
// since; a file edited by somebody else since the agent wrote it marks the record keys-only. A
// damaged record refuses (category `config_unreadable`) and is kept; a file that changed during the
// write refuses with `config_changed`. Inside a multi-file change that read the file (`prepared`),
// the text it read is lent by it, with its digest, while the file stands as it was read then (it has
// the text back when this returns); the write still refuses a file whose text is no longer that one.
Result<void, CoreError> apply_app_config_change(const JobContext& job, const std::filesystem::path& connect_dir,
                                                std::string_view app, const std::filesystem::path& path,
                                                const std::vector<KeyEdit>& edits,
                                                const std::optional<std::string>& chosen,
                                                std::optional<std::uint32_t> context,
                                                std::optional<std::string_view> schema = std::nullopt,
                                                PreparedChange* prepared = nullptr);

enum class UndoOutcome : std::uint8_t {
  TextRestored,  // the text before the first change is back
  FileRemoved,   // the file did not exist before, so it went
  KeysRestored,  // edited since: only the agent's keys were put back
  NoRecord,      // nothing to undo
};

// Puts the file back from the app's record and deletes the record, under the connect lock. Inside a
// multi-file change that read the file (`prepared`), its text is lent by the change as
// apply_app_config_change takes it, not read again.
Result<UndoOutcome, CoreError> undo_app_records(const JobContext& job, const std::filesystem::path& connect_dir,
                                                std::string_view app, const std::filesystem::path& path,
                                                PreparedChange* prepared = nullptr);

}  // namespace vurn_core::connect
