#pragma once

// The setup attempt: one run of the device setup, from the setup window's opening until the
// device is ready (or the user leaves). Kept in `setup-attempt.json` in the `state` folder,
// compact and owner-only, so that an attempt survives restarts and its readiness is counted once
// (telemetry::analytics::finish_setup_attempt ends it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/error.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"
#include "core/json/error.hpp"

namespace vurn_core::state::setup_attempt {

struct SetupAttempt {
  std::string id;  // a version-4 UUID
  std::optional<std::string> device_id;
  std::uint64_t started_ms = 0;
  bool analytics_at_start = false;
  std::optional<std::uint64_t> config_version_at_start;
  std::optional<std::string> setup_path;  // "local" or "cloud"
  bool operator==(const SetupAttempt&) const = default;
};

std::filesystem::path setup_attempt_file(const std::filesystem::path& root);

void to_json(json::Writer& w, const SetupAttempt& attempt);
// The file form: compact, members in declared order, absent members left out.
std::string render_setup_attempt(const SetupAttempt& attempt);
// The object form (members in any order, null reads as absent) or the array form of four to six
// values in declared order.
Result<SetupAttempt, json::Error> parse_setup_attempt(std::string_view bytes);

// The attempt in the file; a missing, unreadable or malformed file gives none, silently.
std::optional<SetupAttempt> read_setup_attempt(const std::filesystem::path& root);
// Writes the file owner-only (0600).
Result<void, CoreError> write_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root);
// write_setup_attempt, logging a failure ("setup attempt not saved").
void save_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root);
// Deletes the file; a missing file is no failure, others are logged ("setup attempt not removed").
void remove_setup_attempt(const std::filesystem::path& root);

}  // namespace vurn_core::state::setup_attempt
