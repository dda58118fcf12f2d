// The single-file journal beside a record (`<record stem>.prepared`), and the records this
// thread's open multi-file changes hold, which keep their journal's state from before the change.

#include "core/connect/prepared.hpp"

#include <limits>
#include <map>
#include <string>
#include <utility>

#include "core/connect/files.hpp"

namespace vurn_core::connect {

namespace fs = std::filesystem;

namespace {

// This thread's holds: record path text -> count. Kept per thread, beside the connect lock's
// ownership by thread: a multi-file change runs on one thread inside one hold of the connect lock
// from its preparation to its finish or undo, and only that thread's single-file steps and
// recovery may see its records as held; no other thread can reach them while it holds the lock.
std::map<std::string, std::uint64_t>& held_records() {
  thread_local std::map<std::string, std::uint64_t> held;
  return held;
}

}  // namespace

// ---- Holds --------------------------------------------------------------------------------------

std::uint64_t count_file_in_change(const fs::path& record_path, std::int64_t delta) {
  auto& held = held_records();
  auto it = held.find(record_path.native());
  std::uint64_t count = it == held.end() ? 0 : it->second;
  if (delta >= 0) {
    const auto up = static_cast<std::uint64_t>(delta);
    count = count > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                   : count + up;
  } else {
    // The magnitude of the most negative delta still fits an unsigned value.
    const std::uint64_t down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    count = down >= count ? 0 : count - down;
  }
  if (count == 0) {
    if (it != held.end()) held.erase(it);
  } else if (it == held.end()) {
    held.emplace(record_path.native(), count);
  } else {
    it->second = count;
  }
  return count;
}

bool is_file_in_change(const fs::path& record_path) { return held_records().count(record_path.native()) > 0; }

// ---- The single-file journal --------------------------------------------------------------------

std::optional<Prepared> read_prepared_file(const fs::path& record_path) {
  return read_connect_record<Prepared>(prepared_file_path(record_path));
}

Result<std::optional<Prepared>, CoreError> write_prepared_file(const fs::path& record_path,
                                                               const Prepared& prepared, TextDigests* digests) {
  // Every change to an app's file begins here, so it is here that the temporaries of a change
  // to it cut short go, whichever path settles what that change left.
  sweep_app_file_temporaries(fs::path(prepared.file));
  std::optional<Prepared> previous;
  if (is_file_in_change(record_path)) previous = read_prepared_file(record_path);
  // A copy only where the change's first journal supplies the side before it: the texts may be
  // large.
  std::optional<Prepared> merged;
  if (previous)
    merged =
        Prepared{prepared.file, previous->before, prepared.after, previous->record_before, prepared.record_after};
  auto text = prepared_file_text(record_path.parent_path(), merged ? *merged : prepared, digests);
  if (!text) return fail(std::move(text).error());
  auto written = write_connect_file(prepared_file_path(record_path), *text);
  if (!written) return fail(std::move(written).error());
  return previous;
}

void restore_prepared_file(const fs::path& record_path, const std::optional<Prepared>& previous) {
  const fs::path file = prepared_file_path(record_path);
  if (previous) {
    if (auto text = prepared_file_text(record_path.parent_path(), *previous)) {
      (void)write_connect_file(file, *text);
      return;
    }
  }
  (void)remove_file_if_exists(file);
}

void settle_prepared_file(const fs::path& record_path) {
  const fs::path file = prepared_file_path(record_path);
  if (!is_file_in_change(record_path)) {
    (void)remove_file_if_exists(file);
    return;
  }
  auto record = read_file_if_exists(record_path);
  std::optional<std::string> record_after = record ? std::move(*record) : std::nullopt;
  auto text = read_file_if_exists(file);
  if (!text || !*text) return;
  // A journal that holds the record as it stands already is left as it is: writing its own bytes
  // again (and flushing them) would change nothing that a cut could find.
  if (auto patched = prepared_text_with_record_after(**text, record_after)) {
    if (*patched != **text) (void)write_connect_file(file, *patched);
    return;
  }
  auto stored = parse_connect_file<Prepared>(**text, record_path.parent_path());
  if (!stored) return;
  stored->record_after = std::move(record_after);
  if (auto rewritten = prepared_file_text(record_path.parent_path(), *stored); rewritten && *rewritten != **text)
    (void)write_connect_file(file, *rewritten);
}

}  // namespace vurn_core::connect
