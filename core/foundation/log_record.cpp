// What a log record is made of: the levels by name, a field's value as text and a record's field
// looked up by its key.

#include "core/foundation/log_record.hpp"

#include "core/foundation/host.hpp"

#include <fmt/format.h>

namespace vurn_core::log {

// Converts levels to and from their names, renders a field's value by its type tag, and finds a
// record's field by key. Names from level_name read back through parse_level to the same level,
// except the "?" given for a value outside the enum.
std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  const std::string_view t = trim_blanks(text);
  if (ascii_iequals(t, "error")) return Level::Error;
  if (ascii_iequals(t, "warn") || ascii_iequals(t, "warning")) return Level::Warn;
  if (ascii_iequals(t, "info")) return Level::Info;
  if (ascii_iequals(t, "debug") || ascii_iequals(t, "trace")) return Level::Debug;
  return std::nullopt;
}

// The tag picks which union member to read. Error, Path and Code fields hold only the address of
// the caller's object, so it must still be alive here.
std::string Field::render() const {
  switch (type_) {
    case Type::Text: return std::string(text_);
    case Type::Signed: return std::to_string(i_);
    case Type::Unsigned: return std::to_string(u_);
    case Type::Bool: return u_ ? "true" : "false";
    case Type::Double: return fmt::format("{}", d_);
    case Type::Error: return static_cast<const CoreError*>(ptr_)->text();
    case Type::Path: return static_cast<const std::filesystem::path*>(ptr_)->string();
    case Type::Code: return static_cast<const std::error_code*>(ptr_)->message();
  }
  return {};
}

// Scans in call order; the pointer is into fields and lasts only until that vector changes.
const std::string* Record::field(std::string_view key) const noexcept {
  for (const auto& [k, v] : fields)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace vurn_core::log
