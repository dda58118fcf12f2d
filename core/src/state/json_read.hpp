#pragma once

// Field-by-field reading of the shared documents' records from a parsed JSON value, with the
// reader's error texts ("missing field `x`", "duplicate field `x`", "invalid type: integer `1`,
// expected a string", "invalid value: integer `-1`, expected u32", "unknown variant `x`, expected
// one of `a`, `b`, `c`").
//
// A record is walked in document order: each known member's value is read at once and the first
// fault ends the read; unknown members are skipped; a known member given twice is refused when the
// value came from stored text, while a value parsed elsewhere takes the later one. A record may
// also be given as an array of its members' values in declared order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vurn_core/json/error.hpp"
#include "vurn_core/json/record.hpp"
#include "vurn_core/json/value.hpp"
#include "vurn_core/result.hpp"

namespace vurn_core::state::json_read {

using ReadError = json::Error;
template <class T>
using ReadResult = Result<T, ReadError>;

// Stored text: a repeated member is refused and errors carry the value's place in the text.
// Value: the value was parsed elsewhere; a repeated member takes the later value.
enum class Mode : std::uint8_t { Text, Value };

// How the array form of a record reports a wrong length.
// Count: a short array is "invalid length <elements>, expected <record> with N elements", a long
// one "trailing characters" at the end of the array in text and "invalid length <elements>,
// expected fewer elements in array" otherwise; a repeated member is refused only in text.
// Field: a short array is named by the position of the first missing required field ("invalid
// length <field>, expected <record> with N element(s)"), a long one is "trailing characters" at
// the first extra element; a repeated member is always refused.
enum class Lengths : std::uint8_t { Count, Field };

// How a value is named in "invalid type" errors: "integer `5`", "floating point `4096.0`",
// "boolean `true`", "string \"x\"", "sequence", "map", "null".
std::string unexpected_text(const json::Value& v);

// Error makers; `at` gives the position (its end offset) in text mode.
ReadError error_at(std::string message, const json::Value& at, Mode mode);
ReadError invalid_type(const json::Value& v, std::string_view expected, Mode mode);
ReadError invalid_value(const json::Value& v, std::string_view expected, Mode mode);
ReadError missing_field(std::string_view name, const json::Value& record, Mode mode);
ReadError unknown_variant(std::string_view given, std::span<const std::string_view> expected,
                          const json::Value& at, Mode mode);

// A value read by the shared decoder for T (json::Decoder), its error unplaced in value mode.
template <class T>
ReadResult<T> read_as(const json::Value& v, Mode mode) {
  auto r = json::read_as<T>(v);
  if (r || mode == Mode::Text) return r;
  ReadError e = std::move(r).error();
  e.offset = json::Error::npos;
  return fail(std::move(e));
}

// Scalars.
ReadResult<std::string> read_string(const json::Value& v, Mode mode);
ReadResult<bool> read_bool(const json::Value& v, Mode mode);
ReadResult<std::uint16_t> read_u16(const json::Value& v, Mode mode);
ReadResult<std::uint32_t> read_u32(const json::Value& v, Mode mode);
ReadResult<std::uint64_t> read_u64(const json::Value& v, Mode mode);

// null gives none, anything else is read by `read`.
template <class Fn>
auto read_optional(const json::Value& v, Mode mode, Fn&& read)
    -> ReadResult<std::optional<typename decltype(read(v, mode))::value_type>> {
  using T = typename decltype(read(v, mode))::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v, mode);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

// An array whose elements are read by `read`, in order.
template <class Fn>
auto read_list(const json::Value& v, Mode mode, Fn&& read)
    -> ReadResult<std::vector<typename decltype(read(v, mode))::value_type>> {
  using T = typename decltype(read(v, mode))::value_type;
  if (!v.is_array()) return fail(invalid_type(v, "a sequence", mode));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v.elements()) {
    auto r = read(e, mode);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

ReadResult<std::vector<std::string>> read_string_list(const json::Value& v, Mode mode);

// Reads `v` with `read` into `out`; for the field callbacks of Record::walk.
template <class T, class Fn>
ReadResult<void> into_field(T& out, const json::Value& v, Mode mode, Fn&& read) {
  auto r = read(v, mode);
  if (!r) return fail(std::move(r).error());
  out = std::move(r).value();
  return {};
}

// The members of one record. `names` are its members in declared order (at most 64).
class Record {
 public:
  // `expected` names the record in type errors ("struct Identity"). `skip` names one member that
  // a tagged record has read already (its `kind`) and that the walk passes over; in the array form
  // it is the first element and the members' values follow it.
  // `names` must outlive the Record (a static array of the record's reader).
  Record(const json::Value& value, std::string_view expected, std::span<const std::string_view> names,
         Mode mode, std::string_view skip = {}, Lengths lengths = Lengths::Count)
      : value_(value), expected_(expected), names_(names), mode_(mode), skip_(skip), lengths_(lengths) {}

  // Walks the record; `on_field(index, value)` reads a known member's value and returns
  // ReadResult<void>. Fails with a type error when the value is neither an object nor an array.
  template <class Fn>
  ReadResult<void> walk(Fn&& on_field) {
    if (value_.is_object()) {
      for (const auto& m : value_.members()) {
        const std::string_view key = m.key();
        if (!skip_.empty() && key == skip_) continue;
        const std::size_t i = index_of(key);
        if (i == npos) continue;
        if ((seen_ >> i) & 1u) {
          if (mode_ == Mode::Text || lengths_ == Lengths::Field) return fail(duplicate(key, m.name));
        }
        seen_ |= std::uint64_t{1} << i;
        auto r = on_field(i, m.value);
        if (!r) return r;
      }
      return {};
    }
    if (value_.is_array()) {
      array_form_ = true;
      auto elements = value_.elements();
      std::size_t first = skip_.empty() ? 0 : 1;
      if (elements.size() > first + names_.size()) return fail(too_long(elements[first + names_.size()]));
      for (std::size_t i = 0; first + i < elements.size(); ++i) {
        seen_ |= std::uint64_t{1} << i;
        auto r = on_field(i, elements[first + i]);
        if (!r) return r;
      }
      return {};
    }
    return fail(invalid_type(value_, expected_, mode_));
  }

  bool seen(std::size_t index) const noexcept { return (seen_ >> index) & 1u; }
  bool array_form() const noexcept { return array_form_; }

  // Fails for the first of `required` (indices in declared order) that the walk did not meet:
  // "missing field `x`" for an object, "invalid length N, expected ..." for an array.
  ReadResult<void> require(std::initializer_list<std::size_t> required) const;
  // Like require, for members that the array form must hold although the object form may leave
  // them out (optional members without a default).
  ReadResult<void> require_in_array(std::initializer_list<std::size_t> required) const;

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t index_of(std::string_view key) const noexcept {
    std::size_t i = 0;
    for (auto n : names_) {
      if (n == key) return i;
      ++i;
    }
    return npos;
  }
  ReadError duplicate(std::string_view key, const json::Value& name) const;
  ReadError too_long(const json::Value& extra) const;
  ReadError too_short(std::size_t field) const;

  const json::Value& value_;
  std::string_view expected_;
  std::span<const std::string_view> names_;
  Mode mode_;
  std::string_view skip_;
  Lengths lengths_;
  std::uint64_t seen_ = 0;
  bool array_form_ = false;
};

// The tag of a tagged record: the `kind` member (wherever it stands) or the first element of the
// array form. Returns the variant's index in `variants`, or the error: "missing field `kind`", a
// second `kind` in text, a value that is not a string ("variant identifier"), an unknown name.
ReadResult<std::size_t> read_kind(const json::Value& value, std::string_view expected,
                                  std::span<const std::string_view> variants, Mode mode);

}  // namespace vurn_core::state::json_read
