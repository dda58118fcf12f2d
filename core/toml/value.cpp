// Reading the content of a parsed document: strings decoded, numbers converted, the table tree as
// a JSON value. The parser has checked every value, so nothing here fails.

#include <charconv>
#include <cmath>
#include <limits>

#include "core/toml/model.hpp"

namespace vurn_core::toml::detail {

namespace {

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t hex_digits(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

std::int64_t integer_of(std::string_view t) {
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (char c : t) {
    if (c == '_') continue;
    unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    v = v * base + d;
  }
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

double float_of(std::string_view t) {
  bool negative = t[0] == '-';
  std::string_view body = (t[0] == '+' || t[0] == '-') ? t.substr(1) : t;
  if (body == "inf") return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (body == "nan") return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::string digits;
  digits.reserve(t.size());
  for (char c : t)
    if (c != '_' && c != '+') digits += c;
  // from_chars takes no leading '+', and a '+' of the exponent is optional for it too.
  double d = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity or zero by the decimal magnitude of the number.
    long long leading = 0;  // digits before the point, leading zeros left out
    long long zeros = 0;    // zeros right after the point when the integer part is zero
    std::size_t i = negative ? 1 : 0;
    bool seen = false;
    for (; i < digits.size() && digits[i] != '.' && digits[i] != 'e' && digits[i] != 'E'; ++i) {
      if (digits[i] != '0') seen = true;
      if (seen) ++leading;
    }
    if (i < digits.size() && digits[i] == '.') {
      for (++i; i < digits.size() && digits[i] == '0' && !seen; ++i) ++zeros;
      while (i < digits.size() && digits[i] != 'e' && digits[i] != 'E') ++i;
    }
    long long exponent = 0;
    if (i < digits.size()) {
      bool neg_exp = false;
      ++i;
      if (i < digits.size() && digits[i] == '-') {
        neg_exp = true;
        ++i;
      }
      for (; i < digits.size(); ++i) {
        if (exponent < 1000000000) exponent = exponent * 10 + (digits[i] - '0');
      }
      if (neg_exp) exponent = -exponent;
    }
    long long magnitude = (seen ? leading : -zeros) + exponent;
    d = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  return d;
}

json::Value to_json(const Model& m, std::uint32_t id) {
  const Node& n = m.nodes[id];
  switch (n.kind) {
    case NodeKind::Table: {
      json::Value obj = json::Value::object();
      for (std::uint32_t c = n.first_child; c != none; c = m.nodes[c].next_sibling)
        obj.push_member(m.key(c), to_json(m, c));
      return obj;
    }
    case NodeKind::ArrayOfTables:
    case NodeKind::Array: {
      json::Value arr = json::Value::array();
      arr.reserve(n.children);
      for (std::uint32_t c = n.first_child; c != none; c = m.nodes[c].next_sibling) arr.push_back(to_json(m, c));
      return arr;
    }
    case NodeKind::String:
      return json::Value(decode_string(m, n));
    case NodeKind::Integer:
      return json::Value(integer_of(m.slice(n.begin, n.end)));
    case NodeKind::Float:
      return json::Value(float_of(m.slice(n.begin, n.end)));
    case NodeKind::Boolean:
      return json::Value(m.text[n.begin] == 't');
    case NodeKind::DateTime:
      return json::Value(m.slice(n.begin, n.end));
  }
  return json::Value();
}

}  // namespace

std::string decode_string(const Model& m, const Node& n) {
  std::string_view t = m.slice(n.begin, n.end);
  bool multi = t.size() >= 6 && (t.starts_with("\"\"\"") || t.starts_with("'''"));
  bool literal = t[0] == '\'';
  std::string_view inner = multi ? t.substr(3, t.size() - 6) : t.substr(1, t.size() - 2);
  if (multi) {
    // A line break right after the opening quotes is not part of the string.
    if (inner.starts_with("\r\n")) inner.remove_prefix(2);
    else if (inner.starts_with("\n")) inner.remove_prefix(1);
  }
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '\r' && multi && i + 1 < inner.size() && inner[i + 1] == '\n') continue;  // CRLF reads as LF
    if (c != '\\' || literal) {
      out += c;
      continue;
    }
    char e = inner[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
        put_utf8(out, hex_digits(inner.substr(i + 1, 4)));
        i += 4;
        break;
      case 'U':
        put_utf8(out, hex_digits(inner.substr(i + 1, 8)));
        i += 8;
        break;
      default:
        // A line-ending backslash: skip every blank and line break that follows.
        while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t' || inner[i] == '\n' || inner[i] == '\r')) ++i;
        --i;
        break;
    }
  }
  return out;
}

json::Value model_value(const Model& m) { return to_json(m, 0); }
json::Value node_value(const Model& m, std::uint32_t id) { return to_json(m, id); }

}  // namespace vurn_core::toml::detail
