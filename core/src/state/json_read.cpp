/*
 * Turns parsed JSON values into scalars, lists and record fields, or into a ReadError whose offset
 * is dropped when the value did not come from stored text. For a tagged record, read_kind picks
 * the variant first, and a Record given `kind` as its skip name then walks the rest. The walk
 * fills the seen bits and the array-form flag that require and require_in_array depend on, so
 * those checks belong after it.
 */
#include "vurn_core/state/json_read.hpp"

#include <fmt/core.h>

#include "vurn_core/json/record.hpp"

namespace vurn_core::state::json_read {


std::string unexpected_text(const json::Value& v) { return json::unexpected(v); }

namespace {

// Where a fault about `at` is placed: its end in stored text, nowhere otherwise.
std::size_t place(const json::Value& at, Mode mode) {
  return mode == Mode::Text && at.has_position() ? at.end_offset() : json::Error::npos;
}

// With one element, `singular` chooses between "with 1 element" and "with 1 elements"; other
// counts are plural either way.
std::string elements(std::string_view expected, std::size_t n, bool singular) {
  return fmt::format("{} with {} {}", expected, n, singular && n == 1 ? "element" : "elements");
}

}  // namespace

ReadError error_at(std::string message, const json::Value& at, Mode mode) {
  return json::make_error(std::move(message), place(at, mode));
}

ReadError invalid_type(const json::Value& v, std::string_view expected, Mode mode) {
  ReadError e = json::invalid_type(v, expected);
  // The shared maker is not given the mode, so an offset it may have set is cleared here.
  if (mode == Mode::Value) e.offset = json::Error::npos;
  return e;
}

ReadError invalid_value(const json::Value& v, std::string_view expected, Mode mode) {
  ReadError e = json::invalid_value(v, expected);
  if (mode == Mode::Value) e.offset = json::Error::npos;
  return e;
}

ReadError missing_field(std::string_view name, const json::Value& record, Mode mode) {
  return json::missing_field(name, place(record, mode));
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
  return json::duplicate_field(key, place(name, mode_));
}

ReadError Record::too_long(const json::Value& extra) const {
  if (lengths_ == Lengths::Field) return error_at("trailing characters", extra, mode_);
  if (mode_ == Mode::Text) return error_at("trailing characters", value_, mode_);
  return json::invalid_length(value_.size(), "fewer elements in array", place(value_, mode_));
}

// Array values fill the fields from the front, so a gap is at the tail. For a tagged record with
// two names and the array [tag, a], Field reports length 1, expected 2 elements, since the tag is
// not counted; Count reports length 2, expected 3 elements.
ReadError Record::too_short(std::size_t field) const {
  if (lengths_ == Lengths::Field) {
    return json::invalid_length(field, elements(expected_, names_.size(), true), place(value_, mode_));
  }
  const std::size_t first = skip_.empty() ? 0 : 1;
  return json::invalid_length(value_.size(), elements(expected_, names_.size() + first, false),
                              place(value_, mode_));
}

// The order of `required` decides which absent field is reported; later ones are not looked at.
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
      // A walk told to skip `kind` makes no duplicate check on it, so a repeat has to be refused
      // here; in Value mode the last one wins.
      if (tag && mode == Mode::Text) return fail(error_at("duplicate field `kind`", m.name, mode));
      tag = &m.value;
    }
  } else if (value.is_array()) {
    // An empty array leaves `tag` null and ends as a missing `kind`, like an object without one.
    if (!value.empty()) tag = &value.elements()[0];
  } else {
    return fail(invalid_type(value, expected, mode));
  }
  if (!tag) return fail(missing_field("kind", value, mode));
  if (!tag->is_string()) return fail(invalid_type(*tag, "variant identifier", mode));
  const std::string_view name = tag->as_string();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // The index follows the order of `variants`, so reordering that list changes what callers
    // receive.
    if (variants[i] == name) return i;
  }
  return fail(unknown_variant(name, variants, *tag, mode));
}

}  // namespace vurn_core::state::json_read
