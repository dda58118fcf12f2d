#include "vurn_core/state/json_read.hpp"

#include <fmt/core.h>

#include "vurn_core/json/record.hpp"

namespace vurn_core::state::json_read {


std::string unexpected_text(const json::Value& v) { return json::unexpected(v); }

ReadError error_at(std::string message, const json::Value& at, Mode mode) {
  std::size_t offset = json::Error::npos;
  if (mode == Mode::Text && at.has_position()) offset = at.end_offset();
  ReadError e;
  e.message = std::move(message);
  e.offset = offset;
  return e;
}

ReadError invalid_type(const json::Value& v, std::string_view expected, Mode mode) {
  ReadError e = json::invalid_type(v, expected);
  if (mode == Mode::Value) e.offset = json::Error::npos;
  return e;
}

ReadError invalid_value(const json::Value& v, std::string_view expected, Mode mode) {
  ReadError e = json::invalid_value(v, expected);
  if (mode == Mode::Value) e.offset = json::Error::npos;
  return e;
}

ReadError missing_field(std::string_view name, const json::Value& record, Mode mode) {
  return error_at(fmt::format("missing field `{}`", name), record, mode);
}

ReadError unknown_variant(std::string_view given, std::span<const std::string_view> expected,
                          const json::Value& at, Mode mode) {
  return error_at(fmt::format("unknown variant `{}`, expected {}", given, json::one_of(expected)), at, mode);
}

ReadResult<std::string> read_string(const json::Value& v, Mode mode) { return read_as<std::string>(v, mode); }
ReadResult<bool> read_bool(const json::Value& v, Mode mode) { return read_as<bool>(v, mode); }
ReadResult<std::uint16_t> read_u16(const json::Value& v, Mode mode) { return read_as<std::uint16_t>(v, mode); }
ReadResult<std::uint32_t> read_u32(const json::Value& v, Mode mode) { return read_as<std::uint32_t>(v, mode); }
ReadResult<std::uint64_t> read_u64(const json::Value& v, Mode mode) { return read_as<std::uint64_t>(v, mode); }

ReadResult<std::vector<std::string>> read_string_list(const json::Value& v, Mode mode) {
  return read_list(v, mode, read_string);
}

ReadError Record::duplicate(std::string_view key, const json::Value& name) const {
  return error_at(fmt::format("duplicate field `{}`", key), name, mode_);
}

ReadError Record::too_long(const json::Value& extra) const {
  if (lengths_ == Lengths::Field) return error_at("trailing characters", extra, mode_);
  if (mode_ == Mode::Text) return error_at("trailing characters", value_, mode_);
  return error_at(fmt::format("invalid length {}, expected fewer elements in array", value_.size()), value_, mode_);
}

ReadError Record::too_short(std::size_t field) const {
  if (lengths_ == Lengths::Field) {
    return error_at(fmt::format("invalid length {}, expected {} with {} {}", field, expected_, names_.size(),
                                names_.size() == 1 ? "element" : "elements"),
                    value_, mode_);
  }
  const std::size_t first = skip_.empty() ? 0 : 1;
  return error_at(fmt::format("invalid length {}, expected {} with {} elements", value_.size(), expected_,
                              names_.size() + first),
                  value_, mode_);
}

ReadResult<void> Record::require(std::initializer_list<std::size_t> required) const {
  for (std::size_t i : required) {
    if (seen(i)) continue;
    if (array_form_) return fail(too_short(i));
    return fail(missing_field(names_[i], value_, mode_));
  }
  return {};
}

ReadResult<void> Record::require_in_array(std::initializer_list<std::size_t> required) const {
  if (!array_form_) return {};
  for (std::size_t i : required) {
    if (!seen(i)) return fail(too_short(i));
  }
  return {};
}

ReadResult<std::size_t> read_kind(const json::Value& value, std::string_view expected,
                                  std::span<const std::string_view> variants, Mode mode) {
  const json::Value* tag = nullptr;
  if (value.is_object()) {
    for (const auto& m : value.members()) {
      if (m.key() != "kind") continue;
      if (tag && mode == Mode::Text) return fail(error_at("duplicate field `kind`", m.name, mode));
      tag = &m.value;
    }
  } else if (value.is_array()) {
    if (!value.empty()) tag = &value.elements()[0];
  } else {
    return fail(invalid_type(value, expected, mode));
  }
  if (!tag) return fail(missing_field("kind", value, mode));
  if (!tag->is_string()) return fail(invalid_type(*tag, "variant identifier", mode));
  const std::string_view name = tag->as_string();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return fail(unknown_variant(name, variants, *tag, mode));
}

}  // namespace vurn_core::state::json_read
