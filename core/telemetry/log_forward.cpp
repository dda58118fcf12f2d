#include "core/telemetry/log_forward.hpp"

#include <array>
#include <atomic>

#include "core/json/record.hpp"
#include "core/telemetry/diagnostics.hpp"
#include "core/telemetry/health.hpp"

namespace vurn_core::telemetry::log_forward {

namespace {

bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }

}  // namespace

bool is_own_log_target(std::string_view target, log::Level level) noexcept {
  if (level != log::Level::Info && level != log::Level::Warn && level != log::Level::Error) return false;
  if (target == "vurn" || starts_with(target, "vurn::")) return true;
  if (target == "vurn_core::requests") return false;
  return target == "vurn_core" || starts_with(target, "vurn_core::");
}

std::string_view log_category_for_target(std::string_view target) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRules = {{
      {"vurn_core::onboard", "authentication"},
      {"vurn_core::update", "deployment"},
      {"vurn_core::daemon::reconciler", "deployment"},
      {"vurn_core::state", "configuration"},
      {"vurn_core::engines", "execution"},
      {"vurn_core::daemon", "execution"},
      {"vurn_core::transport", "health"},
  }};
  for (const auto& [prefix, category] : kRules) {
    if (starts_with(target, prefix)) return category;
  }
  return "system";
}

bool is_secret_field_name(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (n == "token" || (n.size() >= 6 && n.compare(n.size() - 6, 6, "_token") == 0)) return true;
  for (std::string_view w : {"password", "passwd", "secret", "api_key", "apikey", "credential", "authorization",
                             "bearer", "device_code"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string log_event_line(const log::Record& record) {
  std::string line = record.message;
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const auto& [name, value] = record.fields[i];
    const auto kind = i < record.field_kinds.size() ? record.field_kinds[i] : log::Field::Type::Text;
    if (name == "message") {
      line = value;
      continue;
    }
    if (!line.empty()) line += ' ';
    line += name;
    line += '=';
    if (is_secret_field_name(name)) {
      line += "***";
    } else if (kind == log::Field::Type::Text) {
      line += json::quoted_text(value);
    } else {
      line += value;
    }
  }
  return line;
}

LogForwarder::~LogForwarder() { delete sender_.load(std::memory_order_acquire); }

std::optional<runtime::Receiver<ForwardedLog>> open_log_record_channel(LogForwarder& forwarder) {
  if (forwarder.sender_.load(std::memory_order_acquire) != nullptr) return std::nullopt;
  auto [tx, rx] = runtime::channel<ForwardedLog>(kLogChannelCapacity);
  auto* sender = new runtime::Sender<ForwardedLog>(std::move(tx));
  runtime::Sender<ForwardedLog>* expected = nullptr;
  if (!forwarder.sender_.compare_exchange_strong(expected, sender, std::memory_order_acq_rel)) {
    delete sender;
    return std::nullopt;
  }
  return std::move(rx);
}

void forward_log_event(LogForwarder& forwarder, const log::Record& record) {
  if (!is_own_log_target(record.target, record.level)) return;
  std::string line = diagnostics::redact_secrets(log_event_line(record));
  const char* severity = "info";
  if (record.level == log::Level::Warn) {
    severity = "warning";
    health::note_problem_from_log(forwarder.problems, health::Severity::Warning, line);
  } else if (record.level == log::Level::Error) {
    severity = "error";
    health::note_problem_from_log(forwarder.problems, health::Severity::Error, line);
  }
  auto* sender = forwarder.sender_.load(std::memory_order_acquire);
  if (sender == nullptr) return;
  (void)sender->try_send(ForwardedLog{std::move(line), severity, std::string(log_category_for_target(record.target))});
}

log::Observer log_forwarding_observer(std::shared_ptr<LogForwarder> forwarder) {
  return [forwarder = std::move(forwarder)](const log::Record& record) { forward_log_event(*forwarder, record); };
}

}  // namespace vurn_core::telemetry::log_forward
