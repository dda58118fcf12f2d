#pragma once

// The writers. Compact: no white space at all. Pretty: each member and element on its own line,
// indented two spaces per level, ": " after keys, `{}` and `[]` when empty, no newline at the end.
// Strings escape only '"', '\\' and control characters (\n \r \t \b \f, others as \u00xx).
// Floats take the shortest text that reads back as the same number and keep a fraction or an
// exponent (3.0, 0.1, 1e20, 1.5e-7); values made from a float are written as a float (0.1f is
// 0.1); NaN and infinities are written null.

#include <cstddef>
#include <cstdint>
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

// Appends `s` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);

// The text of a JSON object with its member `key` set as Value::set sets it, every other byte as
// it was: the value's text replaces the old one where it stands, or the member goes last. Nothing
// when the text is not one object (only blanks around it), when a key is written with an escape or
// when `key` is there twice. Meant for a text the parser has read: it is not checked again.
std::optional<std::string> with_member(std::string_view object_text, std::string_view key, const Value& value);

// A streaming writer: documents are written in their declared order without building a Value.
// The text is the same as writing the equivalent Value in the same style.
//
//   Writer w(out, Style::Pretty);
//   w.begin_object().member("id", id).key("tags").begin_array();
//   for (auto& t : tags) w.value(t);
//   w.end_array().end_object();
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  template <class T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  Writer& value(T b) {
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
  // A vector is written as an array of its elements.
  template <class T>
  Writer& value(const std::vector<T>& items) {
    begin_array();
    for (const auto& e : items) value(e);
    return end_array();
  }
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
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
  Writer& signed_value(std::int64_t n);
  Writer& unsigned_value(std::uint64_t n);

  std::string& out_;
  Style style_;
  std::vector<std::uint8_t> open_;  // per open container: whether it has an element yet
  bool after_key_ = false;
};

}  // namespace vurn_core::json
