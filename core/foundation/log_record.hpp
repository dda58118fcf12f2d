#pragma once

// What a log record is made of: its level, its fields and the record a Capture or an observer
// sees. Shared by the facade (log.hpp, which code that logs includes) and the logger's parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundation/error.hpp"

namespace vurn_core::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level) noexcept;
// Reads "error", "warn"/"warning", "info", "debug" (any case); "trace" reads as debug.
std::optional<Level> parse_level(std::string_view text) noexcept;

// One structured field. Holds views of its key and value: it lives only inside one log call.
class Field {
 public:
  enum class Type : std::uint8_t { Text, Signed, Unsigned, Bool, Double, Error, Path, Code };

  Field(std::string_view key, std::string_view v) noexcept : key_(key), type_(Type::Text) { text_ = v; }
  Field(std::string_view key, const char* v) noexcept : Field(key, std::string_view(v ? v : "")) {}
  Field(std::string_view key, const std::string& v) noexcept : Field(key, std::string_view(v)) {}
  Field(std::string_view key, bool v) noexcept : key_(key), type_(Type::Bool) { u_ = v ? 1 : 0; }
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Field(std::string_view key, T v) noexcept : key_(key), type_(Type::Signed) {
    i_ = static_cast<std::int64_t>(v);
  }
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  Field(std::string_view key, T v) noexcept : key_(key), type_(Type::Unsigned) {
    u_ = static_cast<std::uint64_t>(v);
  }
  Field(std::string_view key, double v) noexcept : key_(key), type_(Type::Double) { d_ = v; }
  Field(std::string_view key, float v) noexcept : Field(key, static_cast<double>(v)) {}
  Field(std::string_view key, const CoreError& v) noexcept : key_(key), type_(Type::Error) { ptr_ = &v; }
  Field(std::string_view key, const std::filesystem::path& v) noexcept : key_(key), type_(Type::Path) {
    ptr_ = &v;
  }
  Field(std::string_view key, const std::error_code& v) noexcept : key_(key), type_(Type::Code) { ptr_ = &v; }

  std::string_view key() const noexcept { return key_; }
  Type type() const noexcept { return type_; }
  // The value of a Text, Signed, Unsigned or Bool field (the logger renders these in place).
  std::string_view text() const noexcept { return text_; }
  std::int64_t signed_value() const noexcept { return i_; }
  std::uint64_t unsigned_value() const noexcept { return u_; }
  bool bool_value() const noexcept { return u_ != 0; }
  // The value as it appears after "key=", before quoting.
  std::string render() const;

 private:
  std::string_view key_;
  Type type_;
  union {
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    const void* ptr_;
  };
  std::string_view text_;
};

// One logged record as a Capture or an observer sees it.
struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // rendered values, in call order
  std::vector<Field::Type> field_kinds;                     // each field's kind, same order
  std::string line;                                         // the masked line as written, without time and colours

  // The value of the first field named `key`, or null.
  const std::string* field(std::string_view key) const noexcept;
};

}  // namespace vurn_core::log
