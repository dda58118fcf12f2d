#pragma once

// Typed reading of JSON values into records, with the reader family's error texts. A record's
// reader is one line per field:
//
//   Result<Progress, json::Error> read_json(const json::Value& v, json::Tag<Progress>) {
//     json::RecordReader r(v, "ProgressView");               // Unknown::Skip, objects or arrays
//     Progress p;
//     p.stage = r.required<std::string>("stage");
//     p.pct = r.required<std::uint8_t>("pct");
//     p.bytes_per_sec = r.optional<std::uint64_t>("bytes_per_sec");   // missing or null: none
//     p.keep = r.defaulted<bool>("keep", false);                        // missing: the default
//     p.phase = r.required("phase", kPhases);     // any `Result<T, Error>(const Value&)` reader
//     p.steps = r.defaulted<std::vector<Step>>("steps", {}, json::list_of(read_step));
//     return r.result(std::move(p));              // the record, or the first fault
//   }
//   auto p = json::read_text<Progress>(text);   // parse + read + trailing check, with positions
//
// A record that other records hold declares its read_json next to its type; they then read it
// as r.required<Progress>("progress"). Documents read with read_document(text, reader).
//
// Rules, as the strict reader family has them:
// - A value parsed from text is read as text: faults carry their place and a known member given
//   twice is refused ("duplicate field `x`"). A value built in code or passed through plain() is
//   read as a plain value: no places, and a member given twice keeps the later value. Mode::Value
//   turns a parsed value into a plain one first (read_in).
// - Members are matched exactly; the first fault in document order is the one reported: a value
//   of the wrong type or range, a repeated member, an unknown member when the record refuses them
//   ("unknown field `x`, expected `a` or `b`"). Then the first missing required member in the
//   order the fields were asked for ("missing field `x`").
// - A record may come as an array of its fields' values in field order (Form::ObjectOrArray, the
//   default): missing trailing values take their defaults. A missing required one fails with
//   "invalid length N, expected struct X with M elements": N is the position of the first missing
//   required field (Lengths::Field, the default) or the number of values given (Lengths::Count).
//   An extra value fails with "trailing characters" (from text: at the first extra value with
//   Lengths::Field, at the end of the array with Lengths::Count) or, in a plain value, "invalid
//   length N, expected fewer elements in array".
// - Anything else fails with "invalid type: <found>, expected struct X".
// - Positions are byte offsets kept in the error; read_text() or Error::locate() turns them into
//   " at line L column C".

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::json {

// ---- Error texts --------------------------------------------------------------------------------

// A text as the messages quote it: in double quotes, with \", \\, \n, \r, \t, \0 and other control
// characters as \u{..}. Also the form of text values in forwarded log lines.
std::string quoted_text(std::string_view s);

// How a found value is named in messages: "integer `1`", "floating point `1.5`", "boolean `true`",
// "string \"x\"", "null", "sequence", "map".
std::string unexpected(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The offset a type error about `v` points at: the opening bracket of an array or object, just
// after a scalar.
std::size_t type_error_offset(const Value& v);

// "invalid type: <found>, expected <expected>", positioned at the value.
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>", positioned at the value.
Error invalid_value(const Value& found, std::string_view expected);
Error missing_field(std::string_view name, std::size_t offset = Error::npos);
Error duplicate_field(std::string_view name, std::size_t offset = Error::npos);
// "unknown field `x`, expected ..." or "unknown field `x`, there are no fields".
Error unknown_field(std::string_view name, std::span<const std::string_view> expected,
                    std::size_t offset = Error::npos);
// "unknown variant `x`, expected ..." or "unknown variant `x`, there are no variants".
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                      std::size_t offset = Error::npos);
// "invalid length N, expected <expected>".
Error invalid_length(std::size_t n, std::string_view expected, std::size_t offset = Error::npos);
// A syntax-style fault about the value itself ("expected value"), positioned at its first byte
// as the parser would have reported it.
Error value_fault(const Value& at, std::string_view message);
// Any fault, positioned just after `at` (nowhere in a plain value).
Error error_at(std::string message, const Value& at);

// ---- Modes --------------------------------------------------------------------------------------

// Text: the value is read as parsed (places kept, a repeated member refused). Value: it is read as
// a plain value (no places, a repeated member keeps the later value).
enum class Mode : std::uint8_t { Text, Value };

// A reader is a function of `const Value&`, or of `const Value&` and a Mode (given Mode::Text:
// read the value as it is), giving Result<T, Error>.
template <class F>
concept Reader = std::is_invocable_v<F&, const Value&> || std::is_invocable_v<F&, const Value&, Mode>;

template <class F>
decltype(auto) invoke_reader(F& read, const Value& v) {
  if constexpr (std::is_invocable_v<F&, const Value&>) {
    return read(v);
  } else {
    return read(v, Mode::Text);
  }
}

// Reads `v` with `read` in `mode`; in Mode::Value a parsed value is read through a plain copy.
template <class F>
auto read_in(Mode mode, const Value& v, F&& read) {
  if (mode == Mode::Value && v.has_position()) return invoke_reader(read, plain(v));
  return invoke_reader(read, v);
}

namespace detail {
template <class F, bool = std::is_invocable_v<F&, const Value&>>
struct reader_result : std::invoke_result<F&, const Value&> {};
template <class F>
struct reader_result<F, false> : std::invoke_result<F&, const Value&, Mode> {};
}  // namespace detail

// The value type of a reader's Result.
template <class F>
using read_result_t = typename std::decay_t<typename detail::reader_result<F>::type>::value_type;

// ---- Typed conversions --------------------------------------------------------------------------

template <class T>
struct Tag {};

// Decoder<T>::read(const Value&) -> Result<T, Error>. Provided for bool, std::string, the integer
// types (range errors name "u8" ... "i64"), float ("f32"), double ("f64"), Value,
// std::optional<T> (null is none), std::vector<T>, std::deque<T>, and string-keyed std::map /
// std::unordered_map (a key given twice keeps the later value). For other types it calls
// `read_json(const Value&, Tag<T>)`, found by argument-dependent lookup.
template <class T, class = void>
struct Decoder {
  static Result<T, Error> read(const Value& v) { return read_json(v, Tag<T>{}); }
};

template <class T>
Result<T, Error> read_as(const Value& v) {
  return Decoder<T>::read(v);
}

template <>
struct Decoder<bool> {
  static Result<bool, Error> read(const Value& v);
};
template <>
struct Decoder<std::string> {
  static Result<std::string, Error> read(const Value& v);
};
template <>
struct Decoder<double> {
  static Result<double, Error> read(const Value& v);
};
template <>
struct Decoder<float> {
  static Result<float, Error> read(const Value& v);
};
template <>
struct Decoder<Value> {
  static Result<Value, Error> read(const Value& v) { return v; }
};

// Any value, carried as a plain value (positions dropped, a repeated member collapsed).
inline Result<Value, Error> read_plain(const Value& v) { return plain(v); }

namespace detail {
Result<std::uint64_t, Error> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<std::int64_t, Error> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                        std::string_view name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}
}  // namespace detail

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                   !std::is_same_v<T, char>>> {
  static Result<T, Error> read(const Value& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::int_name<T>());
      if (!r) return fail(std::move(r).error());
      return static_cast<T>(*r);
    } else {
      auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return fail(std::move(r).error());
      return static_cast<T>(*r);
    }
  }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>, Error> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Decoder<T>::read(v);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Result<std::vector<T>, Error> read(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v.elements()) {
      auto r = Decoder<T>::read(e);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
template <class T>
struct Decoder<std::deque<T>> {
  static Result<std::deque<T>, Error> read(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    std::deque<T> out;
    for (const auto& e : v.elements()) {
      auto r = Decoder<T>::read(e);
      if (!r) return fail(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A string-keyed map M whose values `read` reads; a key given twice keeps the later value.
template <class M, class F>
Result<M, Error> read_map(const Value& v, F&& read);

template <class T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>, Error> read(const Value& v) {
    return read_map<std::map<std::string, T>>(v, &Decoder<T>::read);
  }
};
template <class T>
struct Decoder<std::unordered_map<std::string, T>> {
  static Result<std::unordered_map<std::string, T>, Error> read(const Value& v) {
    return read_map<std::unordered_map<std::string, T>>(v, &Decoder<T>::read);
  }
};

// A vector of records read by `read`.
template <class F>
auto read_vector(const Value& v, F&& read) -> Result<std::vector<read_result_t<F>>, Error> {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<read_result_t<F>> out;
  out.reserve(v.size());
  for (const auto& e : v.elements()) {
    auto r = invoke_reader(read, e);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class M, class F>
Result<M, Error> read_map(const Value& v, F&& read) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  M out;
  for (const auto& m : v.members()) {
    auto r = invoke_reader(read, m.value);
    if (!r) return fail(std::move(r).error());
    out.insert_or_assign(std::string(m.key()), std::move(*r));
  }
  return out;
}

// The reader of a list whose elements `read` reads:
//   r.defaulted<std::vector<Step>>("steps", {}, json::list_of(read_step))
template <class F>
auto list_of(F read) {
  return [read = std::move(read)](const Value& v) { return read_vector(v, read); };
}

// ---- Enumerations -------------------------------------------------------------------------------

// A unit enumeration read from its name:
//   static const json::Variants<Phase> kPhases{{"needs_setup", Phase::NeedsSetup}, ...};
//   r.required("phase", kPhases)  /  kPhases(value)  /  kPhases.name(Phase::Idle)
// Read from text it takes a string or an object with one member named after the variant whose
// value is null ({"loaded":null}); anything else is "expected value". Read from a plain value
// (no positions) the other forms fail as "invalid value: map, expected map with a single key" or
// "invalid type: <found>, expected string or map". A name outside the list is "unknown variant
// `x`, expected ...", unless a fallback is given (an enumeration with an "other" value).
template <class E>
class Variants {
 public:
  struct Entry {
    std::string_view name;
    E value;
  };
  Variants(std::initializer_list<Entry> entries) : entries_(entries) { fill_names(); }
  Variants(std::initializer_list<Entry> entries, E fallback) : entries_(entries), fallback_(fallback) {
    fill_names();
  }

  Result<E, Error> operator()(const Value& v) const {
    const Value* name_value = nullptr;
    if (auto e = detail_locate(v, name_value)) return fail(std::move(*e));
    std::string_view name = name_value->as_string();
    for (const auto& e : entries_) {
      if (e.name == name) return e.value;
    }
    if (fallback_) return *fallback_;
    return fail(unknown_variant(name, names_, name_value->end_offset() == Value::no_pos
                                                  ? Error::npos
                                                  : name_value->end_offset()));
  }
  std::string_view name(E value) const {
    for (const auto& e : entries_) {
      if (e.value == value) return e.name;
    }
    return {};
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  void fill_names() {
    for (const auto& e : entries_) names_.push_back(e.name);
  }
  // Finds the string naming the variant, or the fault of the value's shape.
  std::optional<Error> detail_locate(const Value& v, const Value*& name) const;

  std::vector<Entry> entries_;
  std::vector<std::string_view> names_;
  std::optional<E> fallback_;
};

namespace detail {
// The shape rules of Variants: sets `name` to the string value naming the variant.
std::optional<Error> locate_variant(const Value& v, const Value*& name,
                                    std::span<const std::string_view> names);
}  // namespace detail

template <class E>
std::optional<Error> Variants<E>::detail_locate(const Value& v, const Value*& name) const {
  return detail::locate_variant(v, name, names_);
}

// The index of the name that the string `v` gives among `names`: a value that is not a string is
// "invalid type: <found>, expected variant identifier", another name "unknown variant `x`, ...".
Result<std::size_t, Error> read_word(const Value& v, std::span<const std::string_view> names);

// A unit enumeration read from a string only, its names in the order of the enumeration's values
// (0, 1, ...):
//   constexpr json::Words<Verdict, 3> kVerdicts{{"healthy", "warnings", "errors"}};
//   h.verdict = r.required("verdict", kVerdicts);   /  kVerdicts.name(Verdict::Errors)
template <class E, std::size_t N>
struct Words {
  std::array<std::string_view, N> names;

  Result<E, Error> operator()(const Value& v) const {
    auto i = read_word(v, names);
    if (!i) return fail(std::move(i).error());
    return static_cast<E>(*i);
  }
  std::string_view name(E value) const { return names[static_cast<std::size_t>(value)]; }
};

// ---- Records ------------------------------------------------------------------------------------

enum class Unknown : std::uint8_t { Skip, Refuse };
enum class Form : std::uint8_t { ObjectOrArray, ObjectOnly };
enum class Lengths : std::uint8_t { Field, Count };
// Whether an optional member must have its value in the array form (it may still be left out of
// the object form).
enum class InArray : std::uint8_t { Optional, Required };

class RecordReader {
 public:
  // `name` is the record's type name as messages show it: "StatusSnapshot" gives "struct
  // StatusSnapshot"; a name with a space is taken whole ("struct variant Request::SetServing").
  // `rules` are any of Unknown, Form and Lengths, in any order.
  template <class... Rules>
  RecordReader(const Value& v, std::string_view name, Rules... rules) : v_(v) {
    (set(rules), ...);
    start(name);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // A required member; on a fault the result is T{} and finish() reports the fault.
  template <class T>
  T required(std::string_view key) {
    return required(key, &Decoder<T>::read);
  }
  template <Reader F>
  read_result_t<F> required(std::string_view key, F&& read) {
    using T = read_result_t<F>;
    const Value* v = take(key, true);
    if (!v) return T{};
    return convert<T>(*v, read);
  }

  // An optional member: missing or null gives none. With InArray::Required the array form must
  // still hold its value (a missing one fails as a required field would).
  template <class T>
  std::optional<T> optional(std::string_view key, InArray in_array = InArray::Optional) {
    return optional(key, &Decoder<T>::read, in_array);
  }
  template <Reader F>
  std::optional<read_result_t<F>> optional(std::string_view key, F&& read, InArray in_array = InArray::Optional) {
    using T = read_result_t<F>;
    const Value* v = take(key, false, in_array == InArray::Required);
    if (!v || v->is_null()) return std::nullopt;
    auto r = invoke_reader(read, *v);
    if (!r) {
      note(std::move(r).error(), *v);
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }

  // A member with a default: missing gives `fallback`; present (null included) it is read as T.
  template <class T>
  T defaulted(std::string_view key, T fallback = T{}) {
    return defaulted(key, std::move(fallback), &Decoder<T>::read);
  }
  template <class T, Reader F>
  T defaulted(std::string_view key, T fallback, F&& read) {
    const Value* v = take(key, false);
    if (!v) return fallback;
    return convert<T>(*v, read);
  }

  // A member the record knows but reads elsewhere (the tag of a tagged record, read_tag): never
  // unknown; in the array form it is the value in this field's place.
  void skip(std::string_view key);
  // The raw value of a member for reading by hand (nullptr when missing); report a fault found in
  // it with fail().
  const Value* member(std::string_view key, bool is_required = false) { return take(key, is_required); }
  void fail(Error e, const Value& at) { note(std::move(e), at); }

  // The first fault, or nothing when the record read cleanly.
  std::optional<Error> finish();
  // The record read, or the first fault: `return r.result(std::move(p));`.
  template <class T>
  Result<std::decay_t<T>, Error> result(T&& record) {
    if (auto e = finish()) return vurn_core::fail(std::move(*e));
    return std::forward<T>(record);
  }

 private:
  void set(Unknown u) { unknown_ = u; }
  void set(Form f) { form_ = f; }
  void set(Lengths l) { lengths_ = l; }
  void start(std::string_view name);
  const Value* take(std::string_view key, bool is_required, bool required_in_array = false);
  void note(Error e, const Value& at);
  template <class T, class F>
  T convert(const Value& v, F& read) {
    auto r = invoke_reader(read, v);
    if (!r) {
      note(std::move(r).error(), v);
      return T{};
    }
    return static_cast<T>(std::move(*r));
  }

  const Value& v_;
  std::string expected_;
  Unknown unknown_ = Unknown::Skip;
  Form form_ = Form::ObjectOrArray;
  Lengths lengths_ = Lengths::Field;
  bool array_ = false;
  bool from_text_ = false;
  std::optional<Error> shape_;  // the value is not a record at all
  std::size_t fields_ = 0;     // fields asked for, in order
  std::size_t current_ = 0;    // document index of the member being read
  std::size_t first_index_ = static_cast<std::size_t>(-1);
  std::optional<Error> first_;  // earliest fault in document order
  std::optional<Error> missing_;                // first missing required member (objects)
  std::size_t missing_at_ = Error::npos;        // first missing required field (arrays)
  std::vector<std::string_view> names_;
  std::vector<std::uint8_t> known_;
};

// Reads the tag of an internally tagged record: the member `tag` (wherever it stands) must be a
// string naming one of `variants`; gives its index. `expected` names the record in type errors,
// e.g. "internally tagged enum Destination". With Form::ObjectOrArray an array is taken too, its
// first value being the tag. Read the variant's fields with a RecordReader over the same value
// and skip(tag) first.
Result<std::size_t, Error> read_tag(const Value& v, std::string_view expected,
                                    std::span<const std::string_view> variants,
                                    std::string_view tag = "kind", Form form = Form::ObjectOnly);

// ---- From text ----------------------------------------------------------------------------------

// Parses `text`, reads the value with `read`, then checks that only blanks follow; errors carry
// their line and column. A fault the reader gives without a position is placed after the value.
template <class F>
auto read_text(std::string_view text, F&& read) -> Result<read_result_t<F>, Error> {
  std::size_t end = 0;
  auto v = parse_prefix(text, end);
  if (!v) return fail(std::move(v).error());
  auto r = invoke_reader(read, *v);
  if (!r) {
    Error e = std::move(r).error();
    if (e.offset == Error::npos) e.offset = end;
    e.locate(text);
    return fail(std::move(e));
  }
  if (auto t = check_trailing(text, end); !t) return fail(std::move(t).error());
  return r;
}

template <class T>
Result<T, Error> read_text(std::string_view text) {
  return read_text(text, &Decoder<T>::read);
}

// Parses the whole of `text` (anything but blanks after the value is refused before the value is
// read) and reads the value with `read`; errors carry their line and column.
template <class F>
auto read_document(std::string_view text, F&& read) -> Result<read_result_t<F>, Error> {
  auto v = parse(text);
  if (!v) return fail(std::move(v).error());
  auto r = invoke_reader(read, *v);
  if (!r) {
    Error e = std::move(r).error();
    e.locate(text);
    return fail(std::move(e));
  }
  return r;
}

}  // namespace vurn_core::json
