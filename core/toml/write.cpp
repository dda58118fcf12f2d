// New TOML text for JSON values and keys (the forms listed in document.hpp).

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/foundation/host.hpp"
#include "core/json/parse.hpp"
#include "core/toml/document.hpp"

namespace vurn_core::toml {

namespace {

constexpr char hex[] = "0123456789ABCDEF";

bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Appends c escaped for a basic string; false when c needs no escape.
bool escape_into(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return true;
    case '\t': out += "\\t"; return true;
    case '\n': out += "\\n"; return true;
    case '\f': out += "\\f"; return true;
    case '\r': out += "\\r"; return true;
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        return true;
      }
      return false;
  }
}

void basic(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s)
    if (!escape_into(out, static_cast<unsigned char>(c))) out += c;
  out += '"';
}

void write_string(std::string& out, std::string_view raw, std::string_view newline) {
  std::string fixed;
  if (json::find_invalid_utf8(raw) != std::string_view::npos) {
    fixed = lossy_utf8(raw);
    raw = fixed;
  }
  if (raw.find('\n') != std::string_view::npos) {
    out += "\"\"\"";
    out += newline;
    int quotes = 0;
    for (char ch : raw) {
      auto c = static_cast<unsigned char>(ch);
      if (c == '\n') {
        out += newline;
        quotes = 0;
      } else if (c == '"') {
        // Never three quotes in a row: the third is escaped.
        if (quotes == 2) {
          out += "\\\"";
          quotes = 0;
        } else {
          out += '"';
          ++quotes;
        }
      } else {
        quotes = 0;
        if (!escape_into(out, c)) out += ch;
      }
    }
    out += "\"\"\"";
    return;
  }
  bool backslash = raw.find('\\') != std::string_view::npos;
  bool literal_ok = raw.find('\'') == std::string_view::npos;
  for (char c : raw)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) literal_ok = false;
  if (backslash && literal_ok) {
    out += '\'';
    out += raw;
    out += '\'';
    return;
  }
  basic(out, raw);
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const json::Value& v, std::string_view newline) {
  switch (v.kind()) {
    case json::Kind::Null:
      return;
    case json::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case json::Kind::Integer:
      if (v.is_i64()) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_i64());
        out.append(buf, end);
      } else {
        write_float(out, v.as_double());
      }
      return;
    case json::Kind::Float:
      write_float(out, v.as_double());
      return;
    case json::Kind::String:
      write_string(out, v.as_string(), newline);
      return;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.elements()) {
        if (e.is_null()) continue;
        if (!first) out += ", ";
        first = false;
        write_value(out, e, newline);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      bool any = false;
      for (const json::Member& m : v.members()) {
        if (m.value.is_null()) continue;
        out += any ? ", " : "{ ";
        any = true;
        out += key_text(m.key());
        out += " = ";
        write_value(out, m.value, newline);
      }
      out += any ? " }" : "{}";
      return;
    }
  }
}

}  // namespace

std::string key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out;
  std::string fixed;
  if (json::find_invalid_utf8(key) != std::string_view::npos) {
    fixed = lossy_utf8(key);
    key = fixed;
  }
  basic(out, key);
  return out;
}

std::string value_text(const json::Value& value, std::string_view newline) {
  std::string out;
  // A member named twice is written once: its last value at its first place.
  if (value.is_object() || value.is_array()) write_value(out, json::plain(value), newline);
  else write_value(out, value, newline);
  return out;
}

}  // namespace vurn_core::toml
