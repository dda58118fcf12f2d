#include "vurn_core/state/setup_attempt.hpp"

#include <algorithm>

#include "vurn_core/json/json.hpp"
#include "vurn_core/log.hpp"
#include "vurn_core/platform/atomic.hpp"
#include "vurn_core/root.hpp"
#include "vurn_core/state/desired.hpp"
#include "vurn_core/state/files.hpp"
#include "vurn_core/telemetry/analytics.hpp"

namespace vurn_core::state::setup_attempt {

namespace {

constexpr const char* kTarget = "vurn_core::state::setup_attempt";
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
using routing::policy::BackupDestination;
using routing::policy::Destination;
using routing::policy::RoutingPolicyDocument;

ReadResult<SetupAttempt> read_attempt(const Value& v, Mode mode) {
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
  if (auto q = r.require({0, 2, 3}); !q) return fail(std::move(q).error());
  if (auto q = r.require_in_array({1}); !q) return fail(std::move(q).error());
  return a;
}

// The routing policy as the agent applies it: out of view while Brennix does not know the device.
const RoutingPolicyDocument* applied_policy(const ReadinessInputs& in) {
  if (in.device_unknown || !in.desired->routing_policy) return nullptr;
  return &*in.desired->routing_policy;
}

std::optional<std::uint64_t> policy_version(const RoutingPolicyDocument& p) {
  return p.meta ? p.meta->config_version : std::nullopt;
}

bool local_model_ready(const ReadinessInputs& in) {
  for (const auto& e : in.desired->pipelines) {
    if (!e.installed) continue;
    const auto kind = e.pipeline.kind();
    if ((kind == desired::PipelineKind::LanguageModel || kind == desired::PipelineKind::AudioTranscriber) &&
        !e.pipeline.has_serving()) {
      continue;
    }
    if (in.model_ready && in.model_ready(e.pipeline_id())) return true;
  }
  return false;
}

bool routing_ready(const ReadinessInputs& in, const SetupAttempt& attempt, bool proxy_healthy) {
  const RoutingPolicyDocument* policy = applied_policy(in);
  if (!policy) return false;
  const auto version = policy_version(*policy);
  if (!version) return false;
  if (attempt.config_version_at_start && *version <= *attempt.config_version_at_start) return false;
  if (std::holds_alternative<Destination::Peer>(policy->default_.value)) {
    return proxy_healthy && in.membership_credential_held;
  }
  if (const auto* key = std::get_if<Destination::Key>(&policy->default_.value)) {
    return in.route_keys && routing::has_provider_key(*in.route_keys, key->key_id);
  }
  return false;  // the device itself
}

std::optional<telemetry::analytics::RoutingSummary> routing_summary(const ReadinessInputs& in) {
  const RoutingPolicyDocument* policy = applied_policy(in);
  if (!policy) return std::nullopt;
  const auto version = policy_version(*policy);
  if (!version) return std::nullopt;
  telemetry::analytics::RoutingSummary s;
  s.config_version = *version;
  s.primary_type = std::holds_alternative<Destination::Device>(policy->default_.value) ? "local"
                   : std::holds_alternative<Destination::Key>(policy->default_.value)  ? "cloud"
                                                                                        : "peer";
  const std::size_t n = std::min<std::size_t>(policy->default_backups.size(), 5);
  s.backup_count = static_cast<std::uint64_t>(
      std::count_if(policy->default_backups.begin(), policy->default_backups.begin() + static_cast<std::ptrdiff_t>(n),
                    [](const BackupDestination& b) { return !b.model().empty(); }));
  return s;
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

bool analytics_gate_open(const ReadinessInputs& in) {
  return !in.headless && in.has_device_id && !in.device_unknown && in.desired->analytics_generation &&
         in.desired->analytics_enabled;
}

bool finish_setup_attempt(ReadinessInputs& in, const std::filesystem::path& root, bool proxy_healthy) {
  if (!in.attempt || !*in.attempt || !(*in.attempt)->device_id) return false;
  const SetupAttempt& attempt = **in.attempt;

  std::string_view path;
  if (local_model_ready(in)) {
    path = "local";
  } else if (routing_ready(in, attempt, proxy_healthy)) {
    path = "cloud";
  } else {
    return false;
  }

  bool changed = false;
  auto& analytics = *in.analytics;
  if (analytics.ready_attempt != attempt.id) {
    analytics.ready_attempt = attempt.id;
    changed = true;
    if (analytics_gate_open(in)) {
      const auto now = in.now ? in.now() : std::chrono::system_clock::now();
      auto event = telemetry::analytics::build_device_setup_ready_event(attempt, path, routing_summary(in), now);
      telemetry::analytics::push_analytics_event(analytics, std::move(event), *in.desired->analytics_generation);
    }
  }
  in.attempt->reset();
  remove_setup_attempt(root);
  return changed;
}

}  // namespace vurn_core::state::setup_attempt
