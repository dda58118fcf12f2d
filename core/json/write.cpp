#include "core/json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/parse.hpp"
#include "core/json/scan.hpp"

namespace vurn_core::json {

namespace {

// Lays out shortest digits (`digits`, `n` of them, value = 0.d1d2... * 10^kk) the way the reader
// family's writers do: plain notation from 1e-5 (1e-6 for floats) up to 1e16 (1e13 for floats)
// with ".0" kept on whole numbers, otherwise d.ddde[-]X.
std::size_t layout(const char* digits, int n, int kk, bool single, bool exponent_sign, char* out) {
  const int limit = single ? 13 : 16;
  const int low = single ? -6 : -5;
  int k = kk - n;
  char* o = out;
  if (0 <= k && kk <= limit) {
    std::memcpy(o, digits, n);
    o += n;
    for (int i = n; i < kk; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (0 < kk && kk <= limit) {
    std::memcpy(o, digits, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, n - kk);
    o += n - kk;
  } else if (low < kk && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = kk; i < 0; ++i) *o++ = '0';
    std::memcpy(o, digits, n);
    o += n;
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    if (exponent_sign && kk - 1 >= 0) *o++ = '+';
    auto r = std::to_chars(o, o + 8, kk - 1);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

template <class F>
std::size_t format_shortest(F v, bool single, char* buf, bool exponent_sign = false) {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  char* o = buf;
  if (std::signbit(v)) {
    *o++ = '-';
    v = -v;
  }
  if (std::isinf(v)) {
    std::memcpy(o, "inf", 3);
    return static_cast<std::size_t>(o - buf) + 3;
  }
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - buf) + 3;
  }
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  // sci holds d[.ddd]e(+|-)XX
  char digits[24];
  int n = 0;
  const char* s = sci;
  for (; s < r.ptr && *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  int exp10 = 0;
  ++s;  // 'e'
  bool eneg = *s == '-';
  ++s;
  std::from_chars(s, r.ptr, exp10);
  if (eneg) exp10 = -exp10;
  return static_cast<std::size_t>(o - buf) + layout(digits, n, exp10 + 1, single, exponent_sign, o);
}

// The escape of each byte the quoting escapes (all below 0x80), for write_escape(): its text in
// the low bytes, its length in the top one. Both quotings escape '"', '\\', \n, \r and \t the
// same way; Json writes \b and \f and the other control characters as \u00xx, Message writes \0
// and the other control characters and DEL as \u{x}.
template <Quoting Q>
constexpr std::array<std::uint64_t, 0x80> kEscapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<std::uint64_t, 0x80> t{};
  auto put = [&](std::size_t c, std::string_view text) {
    std::uint64_t e = std::uint64_t{text.size()} << 56;
    for (std::size_t i = 0; i < text.size(); ++i)
      e |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    t[c] = e;
  };
  for (std::size_t c = 0; c < 0x20; ++c) {
    if constexpr (Q == Quoting::Json) {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      put(c, std::string_view(u, 6));
    } else if (c >> 4) {
      const char u[] = {'\\', 'u', '{', hex[c >> 4], hex[c & 15], '}'};
      put(c, std::string_view(u, 6));
    } else {
      const char u[] = {'\\', 'u', '{', hex[c], '}'};
      put(c, std::string_view(u, 5));
    }
  }
  put('\t', "\\t");
  put('\n', "\\n");
  put('\r', "\\r");
  put('"', "\\\"");
  put('\\', "\\\\");
  if constexpr (Q == Quoting::Json) {
    put('\b', "\\b");
    put('\f', "\\f");
  } else {
    put('\0', "\\0");
    put(0x7F, "\\u{7f}");
  }
  return t;
}();

// Writes the escape of `c`, a byte the quoting escapes, at `w` (8 bytes of room; those past the
// escape are scratch) and returns the position after it.
template <Quoting Q>
inline char* write_escape(unsigned char c, char* w) {
  const std::uint64_t e = kEscapes<Q>[c & 0x7F];
  std::memcpy(w, &e, 8);
  return w + (e >> 56);
}

// The one string escaper, for both quotings. The text is gathered in a buffer on the stack as it
// is scanned and appended to `out` a buffer at a time. Long texts go 64 bytes at a time: the
// escapes of a stretch are found first, then its plain runs are copied 16 bytes at a time between
// them, so that finding the next escape never waits on the one before.
template <Quoting Q>
void append_quoted(std::string& out, std::string_view s) {
  constexpr bool del = Q == Quoting::Message;
  constexpr std::size_t kSize = 4096;
  char buf[kSize];
  // Past this, the buffer may not hold one more stretch whose every byte is an escape, with the
  // 16 bytes a copy may write beyond its end.
  char* const last = buf + kSize - 64 * 8 - 16;
  char* w = buf;
  *w++ = '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* const e = p + s.size();
  // Stretches of 64 bytes, while 16 more follow (a run's copy may read that far).
  while (e - p >= 80) {
    if (w > last) {
      out.append(buf, static_cast<std::size_t>(w - buf));
      w = buf;
    }
    std::uint64_t escapes = scan::escapes64<del>(p);
    std::size_t done = 0;  // bytes of the stretch written
    while (escapes != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(escapes));
      escapes &= escapes - 1;
      for (std::size_t i = done; i < at; i += 16) scan::copy16(p + i, w + (i - done));
      w += at - done;
      w = write_escape<Q>(p[at], w);
      done = at + 1;
    }
    for (std::size_t i = done; i < 64; i += 16) scan::copy16(p + i, w + (i - done));
    w += 64 - done;
    p += 64;
  }
  if (w > last) {
    out.append(buf, static_cast<std::size_t>(w - buf));
    w = buf;
  }
  // The rest (and every short text): 16 bytes at a time up to the next escape.
  for (;;) {
    if (e - p >= 16) {
      const unsigned escapes = scan::copy16_escapes<del>(p, w);
      if (escapes == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const auto plain = static_cast<unsigned>(__builtin_ctz(escapes));
      p += plain;
      w += plain;
    } else if (p == e) {
      break;
    } else if (!scan::escaped_byte(*p) && !(del && *p == 0x7F)) {
      *w++ = static_cast<char>(*p++);
      continue;
    }
    w = write_escape<Q>(*p++, w);
  }
  *w++ = '"';
  out.append(buf, static_cast<std::size_t>(w - buf));
}

void append_escaped(std::string& out, std::string_view s) { append_quoted<Quoting::Json>(out, s); }

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.value(v.as_bool()); return;
    case Kind::Integer:
      if (v.is_negative()) {
        w.value(v.as_i64());
      } else {
        w.value(v.as_u64());
      }
      return;
    case Kind::Float:
      if (v.is_single()) {
        w.value(static_cast<float>(v.as_double()));
      } else if (v.writes_exponent_sign()) {
        w.value_exponent_sign(v.as_double());
      } else {
        w.value(v.as_double());
      }
      return;
    case Kind::String: w.value(v.as_string()); return;
    case Kind::Array:
      w.begin_array();
      for (const auto& e : v.elements()) write_value(w, e);
      w.end_array();
      return;
    case Kind::Object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.key());
        write_value(w, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace

std::size_t format_double(double d, char* buf) { return format_shortest(d, false, buf); }
std::size_t format_double_exponent_sign(double d, char* buf) { return format_shortest(d, false, buf, true); }
std::size_t format_float(float f, char* buf) { return format_shortest(f, true, buf); }

std::string format_double(double d) {
  char buf[32];
  return std::string(buf, format_double(d, buf));
}
std::string format_float(float f) {
  char buf[32];
  return std::string(buf, format_float(f, buf));
}

void write_string(std::string& out, std::string_view s) { append_quoted<Quoting::Json>(out, s); }

void write_string(std::string& out, std::string_view s, Quoting quoting) {
  if (quoting == Quoting::Json) {
    append_quoted<Quoting::Json>(out, s);
  } else {
    append_quoted<Quoting::Message>(out, s);
  }
}

void write(const Value& v, std::string& out, Style style) {
  Writer w(out, style);
  write_value(w, v);
}

std::string write_compact(const Value& v) {
  std::string out;
  write(v, out, Style::Compact);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write(v, out, Style::Pretty);
  return out;
}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  std::uint8_t& has = open_.back();
  if (style_ == Style::Compact) {
    if (has) out_ += ',';
  } else {
    if (has) out_ += ',';
    newline_indent(open_.size());
  }
  has = 1;
}

Writer& Writer::place(Value v, bool open) {
  Value* at = tree_;
  if (stack_.empty()) {
    *tree_ = std::move(v);
  } else if (stack_.back()->is_array()) {
    at = &stack_.back()->push_back(std::move(v));
  } else {
    at = &stack_.back()->push_member(key_, std::move(v));
  }
  if (open) stack_.push_back(at);
  return *this;
}

Writer& Writer::begin_object() {
  if (tree_) return place(Value::object(), true);
  before_value();
  out_ += '{';
  open_.push_back(0);
  return *this;
}

Writer& Writer::end_object() {
  if (tree_) {
    if (!stack_.empty()) stack_.pop_back();
    return *this;
  }
  bool has = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (style_ == Style::Pretty && has) newline_indent(open_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  if (tree_) return place(Value::array(), true);
  before_value();
  out_ += '[';
  open_.push_back(0);
  return *this;
}

Writer& Writer::end_array() {
  if (tree_) {
    if (!stack_.empty()) stack_.pop_back();
    return *this;
  }
  bool has = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (style_ == Style::Pretty && has) newline_indent(open_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (tree_) {
    key_.assign(k);
    return *this;
  }
  after_key_ = false;
  before_value();
  append_escaped(out_, k);
  if (style_ == Style::Compact) {
    out_ += ':';
  } else {
    out_ += ": ";
  }
  after_key_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  if (tree_) {
    auto v = parse(json_text);
    if (!v) return place(Value());
    v->clear_positions();
    return place(std::move(*v));
  }
  before_value();
  out_.append(json_text);
  return *this;
}

Writer& Writer::null() {
  if (tree_) return place(Value());
  return raw("null");
}

Writer& Writer::signed_value(std::int64_t n) {
  if (tree_) return place(Value(n));
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Writer& Writer::unsigned_value(std::uint64_t n) {
  if (tree_) return place(Value(n));
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

Writer& Writer::value(double d) {
  if (!std::isfinite(d)) return null();
  if (tree_) return place(Value(d));
  char buf[32];
  return raw(std::string_view(buf, format_double(d, buf)));
}

Writer& Writer::value_exponent_sign(double d) {
  if (!std::isfinite(d)) return null();
  if (tree_) return place(Value::with_exponent_sign(d));
  char buf[32];
  return raw(std::string_view(buf, format_double_exponent_sign(d, buf)));
}

Writer& Writer::value(float f) {
  if (!std::isfinite(f)) return null();
  if (tree_) return place(Value(f));
  char buf[32];
  return raw(std::string_view(buf, format_float(f, buf)));
}

Writer& Writer::value(std::string_view s) {
  if (tree_) return place(Value(s));
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::value(const Value& v) {
  if (tree_) {
    Value copy = v;
    copy.clear_positions();
    return place(std::move(copy));
  }
  write_value(*this, v);
  return *this;
}

namespace {

constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Just past the string that starts at t[i] (a '"'); kNone when it does not end. Notes an escape.
std::size_t skip_string(std::string_view t, std::size_t i, bool& escaped) {
  const auto* b = reinterpret_cast<const scan::uchar*>(t.data());
  const auto* e = b + t.size();
  const auto* p = b + i + 1;
  unsigned high = 0;
  for (;;) {
    p = scan::string_special(p, e, high);
    if (p == e) return kNone;
    if (*p == '"') return static_cast<std::size_t>(p - b) + 1;
    if (*p == '\\') {
      escaped = true;
      if (e - p < 2) return kNone;
      p += 2;
    } else {
      ++p;
    }
  }
}

// Just past the value that starts at t[i]; kNone when it does not end.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kNone;
  bool escaped = false;
  if (t[i] == '"') return skip_string(t, i, escaped);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i, escaped);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  const std::size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && skip_blanks(t, i) == i) ++i;
  return i == start ? kNone : i;
}

}  // namespace

std::optional<std::string> with_member(std::string_view text, std::string_view key, const Value& value) {
  std::size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_blanks(text, i + 1);
  std::size_t found_at = kNone, found_end = kNone;
  std::size_t close = kNone;
  bool any = false;
  if (i < text.size() && text[i] == '}') close = i;
  while (close == kNone) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    bool escaped = false;
    const std::size_t key_end = skip_string(text, i, escaped);
    if (key_end == kNone || escaped) return std::nullopt;
    const bool match = text.substr(i + 1, key_end - i - 2) == key;
    i = skip_blanks(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_blanks(text, i + 1);
    const std::size_t value_end = skip_value(text, i);
    if (value_end == kNone) return std::nullopt;
    any = true;
    if (match) {
      if (found_at != kNone) return std::nullopt;
      found_at = i;
      found_end = value_end;
    }
    i = skip_blanks(text, value_end);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') {
      close = i;
    } else if (text[i] == ',') {
      i = skip_blanks(text, i + 1);
    } else {
      return std::nullopt;
    }
  }
  if (skip_blanks(text, close + 1) != text.size()) return std::nullopt;

  std::string written;
  write(value, written);
  std::string out;
  if (found_at != kNone) {
    out.reserve(text.size() - (found_end - found_at) + written.size());
    out.append(text.substr(0, found_at));
    out += written;
    out.append(text.substr(found_end));
  } else {
    out.reserve(text.size() + key.size() + written.size() + 4);
    out.append(text.substr(0, close));
    if (any) out += ',';
    write_string(out, key);
    out += ':';
    out += written;
    out.append(text.substr(close));
  }
  return out;
}

}  // namespace vurn_core::json
