#pragma once

// The writers. Compact: no white space at all. Pretty: each member and element on its own line,
// indented two spaces per level, ": " after keys, `{}` and `[]` when empty, no newline at the end.
// Strings escape only '"', '\\' and control characters (\n \r \t \b \f, others as \u00xx).
// Floats take the shortest text that reads back as the same number and keep a fraction or an
// exponent (3.0, 0.1, 1e20, 1.5e-7); values made from a float are written as a float (0.1f is
// 0.1); NaN and infinities are written null.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/value.hpp"

namespace vurn_core::json {

enum class Style : std::uint8_t { Compact, Pretty };

std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);
// Appends the text of `v` to `out`.
void write(const Value& v, std::string& out, Style style = Style::Compact);

// The number texts the writers use (NaN and infinities give "NaN", "inf", "-inf").
std::string format_double(double d);
std::string format_float(float f);
// Same, into `buf` (at least 32 bytes); returns the length.
std::size_t format_double(double d, char* buf);
// The same with a sign on every exponent ("1e+16", "1.5e-6").
std::size_t format_double_exponent_sign(double d, char* buf);
std::size_t format_float(float f, char* buf);

// How a text is quoted. Json: a JSON string. Message: as error messages and forwarded log lines
// quote a text (json::quoted_text): \0 for NUL, other control characters and DEL as \u{x}.
enum class Quoting : std::uint8_t { Json, Message };

// Appends `s` as a quoted, escaped JSON string (the one escaper every JSON text goes through).
void write_string(std::string& out, std::string_view s);
void write_string(std::string& out, std::string_view s, Quoting quoting);

// The text of a JSON object with its member `key` set as Value::set sets it, every other byte as
// it was: the value's text replaces the old one where it stands, or the member goes last. Nothing
// when the text is not one object (only blanks around it), when a key is written with an escape or
// when `key` is there twice. Meant for a text the parser has read: it is not checked again.
std::optional<std::string> with_member(std::string_view object_text, std::string_view key, const Value& value);

class Writer;

// A record type: one with `void to_json(json::Writer&, const T&)` found by argument-dependent lookup.
template <class T>
concept WritableRecord = requires(Writer& w, const T& record) {
  { to_json(w, record) } -> std::same_as<void>;
};

// The one way records are written: a streaming writer, members in the order they are written,
// without building a Value. The text is the same as writing the equivalent Value in the same style.
// A member whose value may be absent says which rule it follows: member() writes an absent
// optional as null, optional_member() leaves the member out.
//
//   Writer w(out, Style::Pretty);
//   w.begin_object().member("id", id).optional_member("note", note).key("tags").begin_array();
//   for (auto& t : tags) w.value(t);
//   w.end_array().end_object();
//
// A record type gets `void to_json(json::Writer&, const T&)`; value() and member() then write it
// where it stands (json/fields.hpp writes one from the field list its reader uses too).
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}
  // Builds the value into `into` instead of writing text (to_value); raw() text is parsed.
  explicit Writer(Value& into) : out_(unused_), style_(Style::Compact), tree_(&into) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  template <class T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  Writer& value(T b) {
    if (tree_) return place(Value(static_cast<bool>(b)));
    return raw(b ? std::string_view("true") : std::string_view("false"));
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Writer& value(T n) {
    if constexpr (std::is_signed_v<T>) {
      return signed_value(static_cast<std::int64_t>(n));
    } else {
      return unsigned_value(static_cast<std::uint64_t>(n));
    }
  }
  Writer& value(double d);
  Writer& value(float f);
  // A double with a sign on its exponent in exponent form (1e+16).
  Writer& value_exponent_sign(double d);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const Value& v);
  // An absent optional is written null.
  template <class T>
  Writer& value(const std::optional<T>& o) {
    if (!o) return null();
    return value(*o);
  }
  // A vector or a deque is written as an array of its elements.
  template <class T>
  Writer& value(const std::vector<T>& items) {
    begin_array();
    for (const auto& e : items) value(e);
    return end_array();
  }
  template <class T>
  Writer& value(const std::deque<T>& items) {
    begin_array();
    for (const auto& e : items) value(e);
    return end_array();
  }
  // A string-keyed map is written as an object, in the map's order.
  template <class T>
  Writer& value(const std::map<std::string, T>& items) {
    begin_object();
    for (const auto& [k, v] : items) member(k, v);
    return end_object();
  }
  template <WritableRecord T>
  Writer& value(const T& record) {
    to_json(*this, record);
    return *this;
  }
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // The member when `o` holds a value; nothing when it does not.
  template <class T>
  Writer& optional_member(std::string_view k, const std::optional<T>& o) {
    if (o) member(k, *o);
    return *this;
  }
  Writer& member(std::string_view k, const char* v) {
    key(k);
    return value(std::string_view(v));
  }
  // Inserts already written JSON text as one value (the caller vouches for it).
  Writer& raw(std::string_view json_text);

  std::string& out() { return out_; }
  Style style() const { return style_; }

 private:
  void before_value();
  void newline_indent(std::size_t level);
  // Tree mode: puts `v` where the next value goes; opens it when it is a container.
  Writer& place(Value v, bool open = false);
  Writer& signed_value(std::int64_t n);
  Writer& unsigned_value(std::uint64_t n);

  std::string& out_;
  Style style_;
  std::vector<std::uint8_t> open_;  // per open container: whether it has an element yet
  bool after_key_ = false;
  // Tree mode: the value built, the open containers (each inside the one before it, which does not
  // grow while it is open) and the key of the member to come.
  Value* tree_ = nullptr;
  std::vector<Value*> stack_;
  std::string key_;
  std::string unused_;
};

// The compact text of a record.
template <WritableRecord T>
std::string write_compact(const T& record) {
  std::string out;
  Writer w(out);
  to_json(w, record);
  return out;
}
template <WritableRecord T>
std::string write_pretty(const T& record) {
  std::string out;
  Writer w(out, Style::Pretty);
  to_json(w, record);
  return out;
}

// A record as a Value, for the callers that hand it to a function taking a Value: the value its
// writer writes (the same members, in the same order, as its text).
template <WritableRecord T>
Value to_value(const T& record) {
  Value out;
  Writer w(out);
  to_json(w, record);
  return out;
}

}  // namespace vurn_core::json
