/*
 * Reads, writes and deletes the one setup attempt kept in a file under the root folder. Parsing
 * and rendering work on text alone, and the file functions build on them. Reading treats each
 * failure as "no attempt", whereas writing comes in two forms: one returns the error, the other
 * logs it and carries on. Removal only logs as well, so a disk problem need not stop the caller.
 */
#include "vurn_core/state/setup_attempt.hpp"

#include "vurn_core/json/json.hpp"
#include "vurn_core/log.hpp"
#include "vurn_core/platform/atomic.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/state/files.hpp"

namespace vurn_core::state::setup_attempt {

namespace {

constexpr const char* kTarget = "vurn_core::state::setup_attempt";
// Failed saves are logged under this target and failed removals under kTarget, so a log filter has
// to name both to see all of them.
constexpr const char* kSaveTarget = "vurn_core::daemon::analytics";

using json::Value;
using json_read::into_field;
using json_read::Mode;
using json_read::read_bool;
using json_read::read_optional;
using json_read::read_string;
using json_read::read_u64;
using json_read::ReadError;
using json_read::ReadResult;
using json_read::Record;

ReadResult<SetupAttempt> read_attempt(const Value& v, Mode mode) {
  // The order sets both the index used in the switch and the position in the array form, so a new
  // member belongs at the end.
  static constexpr std::string_view names[] = {"id", "device_id", "started_ms", "analytics_at_start",
                                               "config_version_at_start", "setup_path"};
  SetupAttempt a;
  Record r(v, "struct SetupAttempt", names, mode);
  auto w = r.walk([&](std::size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return into_field(a.id, f, mode, read_string);
      case 1:
        return into_field(a.device_id, f, mode, [](const Value& x, Mode m) { return read_optional(x, m, read_string); });
      case 2: return into_field(a.started_ms, f, mode, read_u64);
      case 3: return into_field(a.analytics_at_start, f, mode, read_bool);
      case 4:
        return into_field(a.config_version_at_start, f, mode,
                          [](const Value& x, Mode m) { return read_optional(x, m, read_u64); });
      default:
        return into_field(a.setup_path, f, mode, [](const Value& x, Mode m) { return read_optional(x, m, read_string); });
    }
  });
  if (!w) return fail(std::move(w).error());
  // An id, a start time and the analytics flag are needed in either form.
  if (auto q = r.require({0, 2, 3}); !q) return fail(std::move(q).error());
  // device_id may be missing from an object, but an array has to fill its place, with null if need
  // be, because later values are found by position. Hence the minimum of four: ["x", null, 5,
  // true] is complete.
  if (auto q = r.require_in_array({1}); !q) return fail(std::move(q).error());
  return a;
}

}  // namespace

std::filesystem::path setup_attempt_file(const std::filesystem::path& root) { return setup_attempt_path(root); }

json::Value to_json(const SetupAttempt& attempt) {
  Value o = Value::object();
  o.push_member("id", Value(attempt.id));
  if (attempt.device_id) o.push_member("device_id", Value(*attempt.device_id));
  o.push_member("started_ms", Value(attempt.started_ms));
  o.push_member("analytics_at_start", Value(attempt.analytics_at_start));
  if (attempt.config_version_at_start) {
    o.push_member("config_version_at_start", Value(*attempt.config_version_at_start));
  }
  if (attempt.setup_path) o.push_member("setup_path", Value(*attempt.setup_path));
  return o;
}

std::string render_setup_attempt(const SetupAttempt& attempt) { return json::write_compact(to_json(attempt)); }

// Syntax errors are passed on as they come, while shape errors first get their place in the text
// from the original bytes.
Result<SetupAttempt, ReadError> parse_setup_attempt(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  auto a = read_attempt(*parsed, Mode::Text);
  if (!a) {
    ReadError e = std::move(a).error();
    e.locate(bytes);
    return fail(std::move(e));
  }
  return std::move(a).value();
}

// Missing, unreadable and malformed files look the same to the caller; use parse_setup_attempt
// where the reason matters.
std::optional<SetupAttempt> read_setup_attempt(const std::filesystem::path& root) {
  auto bytes = files::read_all(setup_attempt_file(root));
  if (!bytes) return std::nullopt;
  auto a = parse_setup_attempt(*bytes);
  if (!a) return std::nullopt;
  return std::move(a).value();
}

Result<void, CoreError> write_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root) {
  // The last argument asks for the owner-only file mode.
  if (auto w = platform::write_file_atomic(setup_attempt_file(root), render_setup_attempt(attempt), true); !w) {
    return fail(CoreError::io(w.error()));
  }
  return {};
}

void save_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root) {
  if (auto w = write_setup_attempt(attempt, root); !w) {
    LOG_WARN(kSaveTarget, "setup attempt not saved", {"error", w.error()});
  }
}

void remove_setup_attempt(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::remove(setup_attempt_file(root), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LOG_WARN(kTarget, "setup attempt not removed", {"error", CoreError::io(ec)});
  }
}

}  // namespace vurn_core::state::setup_attempt
