#include "core/state/setup_attempt.hpp"

#include "core/json/fields.hpp"
#include "core/json/json.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/state/damaged.hpp"
#include "core/state/files.hpp"

namespace vurn_core::state::setup_attempt {

namespace {

constexpr const char* kTarget = "vurn_core::state::setup_attempt";
constexpr const char* kSaveTarget = "vurn_core::daemon::analytics";

using json::Value;

constexpr auto kFields = [](auto& f, auto& a) {
  f.required("id", a.id);
  f.omittable("device_id", a.device_id, json::InArray::Required);
  f.required("started_ms", a.started_ms);
  f.required("analytics_at_start", a.analytics_at_start);
  f.omittable("config_version_at_start", a.config_version_at_start);
  f.omittable("setup_path", a.setup_path);
};

Result<SetupAttempt, json::Error> read_attempt(const Value& v) {
  return json::read_fields<SetupAttempt>(v, "struct SetupAttempt", kFields, json::Lengths::Count);
}

}  // namespace

std::filesystem::path setup_attempt_file(const std::filesystem::path& root) { return setup_attempt_path(root); }

void to_json(json::Writer& w, const SetupAttempt& attempt) { json::write_fields(w, attempt, kFields); }

std::string render_setup_attempt(const SetupAttempt& attempt) { return json::write_compact(attempt); }

Result<SetupAttempt, json::Error> parse_setup_attempt(std::string_view bytes) {
  return json::read_document(bytes, read_attempt);
}

std::optional<SetupAttempt> read_setup_attempt(const std::filesystem::path& root) {
  auto bytes = files::read_all(setup_attempt_file(root));
  if (!bytes) return std::nullopt;
  auto a = parse_setup_attempt(*bytes);
  if (!a) {
    files::set_aside_damaged(setup_attempt_file(root), a.error().text(), kTarget);
    return std::nullopt;
  }
  return std::move(a).value();
}

Result<void, CoreError> write_setup_attempt(const SetupAttempt& attempt, const std::filesystem::path& root) {
  if (auto w = write_file_atomic(setup_attempt_file(root), render_setup_attempt(attempt), true); !w) {
    return fail(w.error());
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
