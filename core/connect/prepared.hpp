#pragma once

// The single-file journal beside a record (`<record stem>.prepared`): written before an app's file
// is touched, settled once the file and its record are written. Inside a multi-file change
// (journal.hpp) this thread holds the change's records, and the journal of a held record keeps the
// state from before the whole change.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/connect/records.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::connect {

// ---- Records held by this thread's open multi-file changes ----------------------------------

// Adds `delta` to this thread's count for the record path (never below 0, never wrapping);
// returns the new count. A count of 0 leaves the path unheld.
std::uint64_t count_file_in_change(const std::filesystem::path& record_path, std::int64_t delta);
bool is_file_in_change(const std::filesystem::path& record_path);

// ---- The single-file journal ------------------------------------------------------------------

// The prepared file's record; none when it is missing, unreadable or does not parse.
std::optional<Prepared> read_prepared_file(const std::filesystem::path& record_path);
// Writes the journal before a file is touched. While this thread's multi-file change holds the
// record and a prepared file can be read, the stored `before` and `record_before` are kept and
// the stored value is returned; otherwise the value is written as given and none is returned. The
// texts it keeps apart are named by their digests in `digests` when one is given.
Result<std::optional<Prepared>, CoreError> write_prepared_file(const std::filesystem::path& record_path,
                                                               const Prepared& prepared,
                                                               TextDigests* digests = nullptr);
// Puts the journal back to an earlier state: the value written, or the file deleted for none.
// Failures are ignored.
void restore_prepared_file(const std::filesystem::path& record_path, const std::optional<Prepared>& previous);
// After the file and the record were written: deletes the journal, or, while a multi-file change
// holds the record, refreshes its `record_after` from the record file. Failures are ignored.
void settle_prepared_file(const std::filesystem::path& record_path);

}  // namespace vurn_core::connect
