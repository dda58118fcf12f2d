#pragma once

// Typed reading of the status records from parsed JSON text: a record walker with the status
// readers' rules (keys matched exactly, unknown keys skipped, a key given twice refused, the array
// form of a record's values in field order, a missing required value named by its field or, in the
// array form, by its position; an array longer than the record is "trailing characters"), plus the
// scalar readers the records need beyond the shared ones.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vurn_core/json/value.hpp"
#include "vurn_core/result.hpp"
#include "vurn_core/state/json_read.hpp"

namespace vurn_core::daemon::status::read {

using state::json_read::Mode;
using state::json_read::ReadError;
template <class T>
using ReadResult = state::json_read::ReadResult<T>;

inline constexpr Mode kText = Mode::Text;

// The status readers' record walk: the shared record walk with lengths named by field.
class Fields {
 public:
  // `expected` names the record in errors ("struct ModelView"); `names` are its fields in order
  // and must outlive the walker.
  Fields(const json::Value& value, std::string_view expected, std::span<const std::string_view> names,
         Mode mode = kText)
      : record_(value, expected, names, mode, {}, state::json_read::Lengths::Field) {}

  // Calls `on_field(index, value)` for each known member (object) or element (array).
  template <class Fn>
  ReadResult<void> walk(Fn&& on_field) {
    return record_.walk(std::forward<Fn>(on_field));
  }

  bool seen(std::size_t i) const noexcept { return record_.seen(i); }
  bool array_form() const noexcept { return record_.array_form(); }

  // A required field: "missing field `x`" in the object form, "invalid length i, expected
  // <record> with N elements" in the array form.
  ReadResult<void> require(std::size_t i) const { return record_.require({i}); }
  // Required only in the array form (an optional field without a default there).
  ReadResult<void> require_in_array(std::size_t i) const { return record_.require_in_array({i}); }

 private:
  state::json_read::Record record_;
};

ReadResult<std::uint8_t> read_u8(const json::Value& v, Mode mode = kText);
// Any JSON number, a whole number taken as the same float.
ReadResult<double> read_f64(const json::Value& v, Mode mode = kText);
// Any JSON value, carried unchanged (positions dropped).
ReadResult<json::Value> read_any(const json::Value& v, Mode mode = kText);

// A string that must be one of `words`; returns its index.
ReadResult<std::size_t> read_word(const json::Value& v, std::span<const std::string_view> words,
                                  Mode mode = kText);

// An object of text keys read by `read` for each value, later key winning.
template <class Map, class Fn>
ReadResult<Map> read_map(const json::Value& v, Mode mode, Fn&& read) {
  if (!v.is_object()) return fail(state::json_read::invalid_type(v, "a map", mode));
  Map out;
  for (const auto& m : v.members()) {
    auto r = read(m.value, mode);
    if (!r) return fail(std::move(r).error());
    out.insert_or_assign(std::string(m.key()), std::move(r).value());
  }
  return out;
}

// Assigns the result of `read(v, mode)` to `out`.
template <class T, class Fn>
ReadResult<void> into(T& out, const json::Value& v, Fn&& read, Mode mode = kText) {
  auto r = read(v, mode);
  if (!r) return fail(std::move(r).error());
  out = std::move(r).value();
  return {};
}

// The same for an optional field: null gives none.
template <class T, class Fn>
ReadResult<void> into_opt(std::optional<T>& out, const json::Value& v, Fn&& read, Mode mode = kText) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v, mode);
  if (!r) return fail(std::move(r).error());
  out = std::move(r).value();
  return {};
}

}  // namespace vurn_core::daemon::status::read
