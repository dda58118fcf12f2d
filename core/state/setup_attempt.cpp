#include "core/state/setup_attempt.hpp"

#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::setup_attempt {

namespace {

constexpr const char* kTarget = "vurn_core::state::setup_attempt";
constexpr const char* kSaveTarget = "vurn_core::daemon::analytics";

using json::Value;

Result<SetupAttempt, json::Error> read_attempt(const Value& v) {
  json::RecordReader r(v, "struct SetupAttempt", json::Lengths::Count);
  SetupAttempt a;
  a.id = r.required<std::string>("id");
  a.device_id = r.optional<std::string>("device_id", json::InArray::Required);
  a.started_ms = r.required<std::uint64_t>("started_ms");
  a.analytics_at_start = r.required<bool>("analytics_at_start");
  a.config_version_at_start = r.optional<std::uint64_t>("config_version_at_start");
  a.setup_path = r.optional<std::string>("setup_path");
  return r.result(std::move(a));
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

Result<SetupAttempt, json::Error> parse_setup_attempt(std::string_view bytes) {
  return json::read_document(bytes, read_attempt);
}

std::optional<SetupAttempt> read_setup_attempt(const std::filesystem::path& root) {
  auto bytes = files::read_all(setup_attempt_file(root));
  if (!bytes) return std::nullopt;
  auto a = parse_setup_attempt(*bytes);
  if (!a) return std::nullopt;
  return std::move(a).value();
}

Result<void, CoreError> write_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root) {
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
