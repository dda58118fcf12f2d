// The TOML 1.0 reader: one pass over the text that checks it and fills the layout model (lines,
// sections, key/value entries) and the table tree (nodes with an index by parent and key). Values
// are only checked here; their content is decoded when asked for (value.cpp).

#include <cstring>
#include <limits>

#include "core/json/parse.hpp"
#include "core/toml/model.hpp"

namespace vurn_core::toml::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_bare(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '-'; }
// Control characters that no string or comment may hold as they are (tab may).
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::uint64_t mix(std::uint32_t parent, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<std::uint64_t>(parent) * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

struct KeyPart {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
  bool arena = false;
};

class Parser {
 public:
  explicit Parser(Model& m) : m_(m), s_(m.text.data()), n_(static_cast<std::uint32_t>(m.text.size())) {}

  bool run();
  // Goes on reading at `from` (a line's start) a text whose bytes before `checked` the model holds
  // already (see parse_more).
  bool resume(std::uint32_t checked, std::uint32_t from);
  ParseError error;

 private:
  bool fail(std::uint32_t at, const char* message) {
    error.message = message;
    error.offset = at;
    return false;
  }
  char at(std::uint32_t i) const { return i < n_ ? s_[i] : '\0'; }
  bool starts(std::uint32_t i, const char* lit) const {
    std::size_t len = std::strlen(lit);
    return i + len <= n_ && std::memcmp(s_ + i, lit, len) == 0;
  }
  void skip_ws() {
    while (p_ < n_ && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  bool line_end();
  bool comment();
  bool rest_of_line(std::uint32_t& content_end);
  bool skip_array_space();

  bool key();
  bool basic_string(bool& escaped);
  bool literal_string();
  bool multiline_string(char quote);
  bool escape();
  bool number(NodeKind& kind);
  bool datetime();
  bool two_digits(int lo, int hi, int& out);

  bool header(std::uint32_t begin);
  bool key_value_line(std::uint32_t begin);
  bool value(std::uint32_t parent, const KeyPart* name, std::uint64_t hash, std::uint32_t& id);
  // The child of `parent` that key part `part` names, or a new table of `form` (then `made` is
  // set); none when it would nest too deeply.
  std::uint32_t child_table(std::uint32_t parent, std::size_t part, TableForm form, bool& made);
  // The table that the dotted key's parts but the last lead to from `table`, made as needed; none
  // on a failure.
  std::uint32_t dotted_parent(std::uint32_t table, std::uint32_t container);

  // A new node; a named one is indexed under `hash` (its key's, from Model::find).
  std::uint32_t add(NodeKind kind, TableForm form, std::uint32_t parent, const KeyPart* name, std::uint32_t where,
                    std::uint64_t hash = 0);
  std::string_view part_text(const KeyPart& k) const {
    return k.arena ? std::string_view(m_.arena).substr(k.off, k.len) : std::string_view(s_ + k.off, k.len);
  }
  void push_line(LineKind kind, std::uint32_t begin, std::uint32_t end, std::uint32_t node);
  bool lines();

  Model& m_;
  const char* s_;
  std::uint32_t n_;
  std::uint32_t p_ = 0;
  std::uint32_t section_ = 0;
  std::vector<KeyPart> parts_;
  std::uint32_t key_end_ = 0;
  std::uint64_t last_hash_ = 0;  // of the last key part, from dotted_parent
};

bool Parser::line_end() {
  if (p_ >= n_) return true;
  if (s_[p_] == '\n') {
    ++p_;
    return true;
  }
  if (s_[p_] == '\r' && at(p_ + 1) == '\n') {
    p_ += 2;
    return true;
  }
  return fail(p_, "expected the end of the line");
}

bool Parser::comment() {
  ++p_;  // '#'
  while (p_ < n_) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '\n' || c == '\r') break;
    if (is_control(c)) return fail(p_, "control character in a comment");
    ++p_;
  }
  return true;
}

// White space, an optional comment and the line end after an item.
bool Parser::rest_of_line(std::uint32_t& content_end) {
  skip_ws();
  if (at(p_) == '#' && !comment()) return false;
  content_end = p_;
  return line_end();
}

// White space, comments and line breaks between array elements.
bool Parser::skip_array_space() {
  for (;;) {
    skip_ws();
    if (p_ >= n_) return fail(p_, "unterminated array");
    char c = s_[p_];
    if (c == '#') {
      if (!comment()) return false;
    } else if (c == '\n') {
      ++p_;
    } else if (c == '\r') {
      if (at(p_ + 1) != '\n') return fail(p_, "carriage return without a line feed");
      p_ += 2;
    } else {
      return true;
    }
  }
}

bool Parser::escape() {
  // At the backslash.
  char c = at(p_ + 1);
  switch (c) {
    case 'b':
    case 't':
    case 'n':
    case 'f':
    case 'r':
    case '"':
    case '\\': p_ += 2; return true;
    case 'u':
    case 'U': {
      std::uint32_t digits = c == 'u' ? 4 : 8;
      std::uint32_t cp = 0;
      for (std::uint32_t i = 0; i < digits; ++i) {
        char h = at(p_ + 2 + i);
        if (!is_hex(h)) return fail(p_, "invalid unicode escape");
        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(p_, "escape of no unicode scalar value");
      p_ += 2 + digits;
      return true;
    }
    default: return fail(p_, "invalid escape");
  }
}

bool Parser::basic_string(bool& escaped) {
  std::uint32_t open = p_++;
  escaped = false;
  while (p_ < n_) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (!escape()) return false;
      continue;
    }
    if (c == '\n' || c == '\r') return fail(open, "unterminated string");
    if (is_control(c)) return fail(p_, "control character in a string");
    ++p_;
  }
  return fail(open, "unterminated string");
}

bool Parser::literal_string() {
  std::uint32_t open = p_++;
  while (p_ < n_) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '\'') {
      ++p_;
      return true;
    }
    if (c == '\n' || c == '\r') return fail(open, "unterminated string");
    if (is_control(c)) return fail(p_, "control character in a string");
    ++p_;
  }
  return fail(open, "unterminated string");
}

bool Parser::multiline_string(char quote) {
  std::uint32_t open = p_;
  p_ += 3;
  while (p_ < n_) {
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c == static_cast<unsigned char>(quote)) {
      std::uint32_t run = 0;
      while (at(p_ + run) == quote) ++run;
      if (run < 3) {
        p_ += run;
        continue;
      }
      if (run > 5) return fail(p_, "too many quotes at the end of a string");
      p_ += run;
      return true;
    }
    if (c == '\\' && quote == '"') {
      char next = at(p_ + 1);
      if (next == ' ' || next == '\t' || next == '\n' || next == '\r') {
        // A line-ending backslash: white space up to the line break, then every blank and break.
        std::uint32_t q = p_ + 1;
        while (at(q) == ' ' || at(q) == '\t') ++q;
        if (at(q) == '\n') {
          ++q;
        } else if (at(q) == '\r' && at(q + 1) == '\n') {
          q += 2;
        } else {
          return fail(p_, "invalid escape");
        }
        p_ = q;
        continue;
      }
      if (!escape()) return false;
      continue;
    }
    if (c == '\r') {
      if (at(p_ + 1) != '\n') return fail(p_, "carriage return without a line feed");
      p_ += 2;
      continue;
    }
    if (c != '\n' && is_control(c)) return fail(p_, "control character in a string");
    ++p_;
  }
  return fail(open, "unterminated string");
}

bool Parser::key() {
  parts_.clear();
  for (;;) {
    char c = at(p_);
    KeyPart part;
    if (is_bare(c)) {
      std::uint32_t b = p_;
      while (p_ < n_ && is_bare(s_[p_])) ++p_;
      part = {b, p_ - b, false};
    } else if (c == '"') {
      std::uint32_t b = p_;
      bool escaped = false;
      if (!basic_string(escaped)) return false;
      if (!escaped) {
        part = {b + 1, p_ - b - 2, false};
      } else {
        Node tmp;
        tmp.kind = NodeKind::String;
        tmp.begin = b;
        tmp.end = p_;
        std::string decoded = decode_string(m_, tmp);
        part = {static_cast<std::uint32_t>(m_.arena.size()), static_cast<std::uint32_t>(decoded.size()), true};
        m_.arena += decoded;
      }
    } else if (c == '\'') {
      std::uint32_t b = p_;
      if (!literal_string()) return false;
      part = {b + 1, p_ - b - 2, false};
    } else {
      return fail(p_, "expected a key");
    }
    parts_.push_back(part);
    key_end_ = p_;
    skip_ws();
    if (at(p_) != '.') return true;
    ++p_;
    skip_ws();
  }
}

bool Parser::two_digits(int lo, int hi, int& out) {
  if (!is_digit(at(p_)) || !is_digit(at(p_ + 1))) return fail(p_, "invalid date or time");
  out = (s_[p_] - '0') * 10 + (s_[p_ + 1] - '0');
  if (out < lo || out > hi) return fail(p_, "invalid date or time");
  p_ += 2;
  return true;
}

bool Parser::datetime() {
  bool has_date = is_digit(at(p_ + 2)) && at(p_ + 4) == '-';
  if (has_date) {
    int year = 0;
    for (int i = 0; i < 4; ++i) year = year * 10 + (s_[p_ + i] - '0');
    p_ += 5;
    int month = 0, day = 0;
    if (!two_digits(1, 12, month)) return false;
    if (at(p_) != '-') return fail(p_, "invalid date");
    ++p_;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int most = days[month - 1] + (month == 2 && leap ? 1 : 0);
    if (!two_digits(1, most, day)) return false;
    char c = at(p_);
    if (c == 'T' || c == 't') {
      ++p_;
    } else if (c == ' ' && is_digit(at(p_ + 1)) && is_digit(at(p_ + 2)) && at(p_ + 3) == ':') {
      ++p_;
    } else {
      return true;  // a local date
    }
  }
  int hour = 0, minute = 0, second = 0;
  if (!two_digits(0, 23, hour)) return false;
  if (at(p_) != ':') return fail(p_, "invalid time");
  ++p_;
  if (!two_digits(0, 59, minute)) return false;
  if (at(p_) != ':') return fail(p_, "invalid time");
  ++p_;
  if (!two_digits(0, 59, second)) return false;
  if (at(p_) == '.') {
    ++p_;
    if (!is_digit(at(p_))) return fail(p_, "invalid time");
    while (is_digit(at(p_))) ++p_;
  }
  if (!has_date) return true;
  char c = at(p_);
  if (c == 'Z' || c == 'z') {
    ++p_;
  } else if (c == '+' || c == '-') {
    ++p_;
    int oh = 0, om = 0;
    if (!two_digits(0, 23, oh)) return false;
    if (at(p_) != ':') return fail(p_, "invalid time offset");
    ++p_;
    if (!two_digits(0, 59, om)) return false;
  }
  return true;
}

bool Parser::number(NodeKind& kind) {
  std::uint32_t start = p_;
  bool sign = false, negative = false;
  if (at(p_) == '+' || at(p_) == '-') {
    sign = true;
    negative = at(p_) == '-';
    ++p_;
  }
  if (starts(p_, "inf") || starts(p_, "nan")) {
    p_ += 3;
    kind = NodeKind::Float;
    return true;
  }
  char c = at(p_);
  if (c == '0' && (at(p_ + 1) == 'x' || at(p_ + 1) == 'o' || at(p_ + 1) == 'b')) {
    if (sign) return fail(start, "a signed hexadecimal, octal or binary integer");
    unsigned base = at(p_ + 1) == 'x' ? 16 : at(p_ + 1) == 'o' ? 8 : 2;
    p_ += 2;
    auto digit_value = [&](char d) -> int {
      if (base == 16) return is_hex(d) ? (is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10) : -1;
      if (d >= '0' && d < static_cast<char>('0' + base)) return d - '0';
      return -1;
    };
    if (digit_value(at(p_)) < 0) return fail(p_, "expected a digit");
    std::uint64_t v = 0;
    for (;;) {
      int d = digit_value(at(p_));
      if (d >= 0) {
        if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - static_cast<unsigned>(d)) /
                    base)
          return fail(start, "integer out of the 64-bit range");
        v = v * base + static_cast<unsigned>(d);
        ++p_;
      } else if (at(p_) == '_' && digit_value(at(p_ + 1)) >= 0) {
        ++p_;
      } else {
        break;
      }
    }
    kind = NodeKind::Integer;
    return true;
  }
  if (!is_digit(c)) return fail(p_, "expected a value");
  // The integer part: one zero, or digits without a leading zero.
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  std::uint64_t v = 0;
  bool overflow = false;
  if (c == '0') {
    ++p_;
    if (is_digit(at(p_)) || at(p_) == '_') return fail(p_, "leading zero in a number");
  } else {
    for (;;) {
      char d = at(p_);
      if (is_digit(d)) {
        auto dv = static_cast<unsigned>(d - '0');
        if (v > (limit - dv) / 10)
          overflow = true;
        else
          v = v * 10 + dv;
        ++p_;
      } else if (d == '_' && is_digit(at(p_ + 1))) {
        ++p_;
      } else {
        break;
      }
    }
  }
  bool is_float = false;
  auto digits = [&]() {
    if (!is_digit(at(p_))) return fail(p_, "expected a digit");
    for (;;) {
      if (is_digit(at(p_)))
        ++p_;
      else if (at(p_) == '_' && is_digit(at(p_ + 1)))
        ++p_;
      else
        return true;
    }
  };
  if (at(p_) == '.') {
    ++p_;
    if (!digits()) return false;
    is_float = true;
  }
  if (at(p_) == 'e' || at(p_) == 'E') {
    ++p_;
    if (at(p_) == '+' || at(p_) == '-') ++p_;
    if (!digits()) return false;
    is_float = true;
  }
  if (!is_float && overflow) return fail(start, "integer out of the 64-bit range");
  kind = is_float ? NodeKind::Float : NodeKind::Integer;
  return true;
}

std::uint32_t Parser::add(NodeKind kind, TableForm form, std::uint32_t parent, const KeyPart* name,
                          std::uint32_t where, std::uint64_t hash) {
  Node n;
  n.kind = kind;
  n.form = form;
  n.parent = parent;
  bool container = kind == NodeKind::Table || kind == NodeKind::Array || kind == NodeKind::ArrayOfTables;
  if (container) {
    unsigned depth = parent == none ? 1u : m_.nodes[parent].depth + 1u;
    if (depth > max_depth) {
      fail(where, "nested too deeply");
      return none;
    }
    n.depth = static_cast<std::uint8_t>(depth);
  }
  if (name) {
    n.key_off = name->off;
    n.key_len = name->len;
    n.key_in_arena = name->arena;
  }
  auto id = static_cast<std::uint32_t>(m_.nodes.size());
  m_.nodes.push_back(n);
  if (parent != none) {
    Node& p = m_.nodes[parent];
    if (p.last_child == none)
      p.first_child = id;
    else
      m_.nodes[p.last_child].next_sibling = id;
    p.last_child = id;
    ++p.children;
  }
  if (name) m_.enter(id, hash);
  return id;
}

std::uint32_t Parser::child_table(std::uint32_t parent, std::size_t part, TableForm form, bool& made) {
  std::uint64_t hash = 0;
  std::uint32_t child = m_.find(parent, part_text(parts_[part]), hash);
  made = child == none;
  if (made) child = add(NodeKind::Table, form, parent, &parts_[part], parts_[part].off, hash);
  return child;
}

std::uint32_t Parser::dotted_parent(std::uint32_t table, std::uint32_t container) {
  std::uint32_t cur = table;
  for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
    bool made = false;
    std::uint32_t child = child_table(cur, i, TableForm::Dotted, made);
    if (child == none) return none;
    if (made) {
      m_.nodes[child].container = container;
    } else {
      Node& c = m_.nodes[child];
      bool same_group = c.kind == NodeKind::Table && c.form == TableForm::Dotted && c.container == container;
      if (c.kind == NodeKind::Table && c.form == TableForm::Implicit && !(container & inline_bit)) {
        // A table that only headers below it made takes dotted keys once, from this section.
        c.form = TableForm::Dotted;
        c.container = container;
      } else if (!same_group) {
        fail(parts_[i].off, "a dotted key reopens a table or a value defined elsewhere");
        return none;
      }
    }
    cur = child;
  }
  if (m_.find(cur, part_text(parts_.back()), last_hash_) != none) {
    fail(parts_.back().off, "duplicate key");
    return none;
  }
  return cur;
}

bool Parser::value(std::uint32_t parent, const KeyPart* name, std::uint64_t hash, std::uint32_t& id) {
  std::uint32_t start = p_;
  char c = at(p_);
  NodeKind kind;
  switch (c) {
    case '"': {
      bool escaped = false;
      if (starts(p_, "\"\"\"")) {
        if (!multiline_string('"')) return false;
      } else if (!basic_string(escaped)) {
        return false;
      }
      kind = NodeKind::String;
      break;
    }
    case '\'':
      if (starts(p_, "'''")) {
        if (!multiline_string('\'')) return false;
      } else if (!literal_string()) {
        return false;
      }
      kind = NodeKind::String;
      break;
    case 't':
    case 'f':
      if (starts(p_, "true"))
        p_ += 4;
      else if (starts(p_, "false"))
        p_ += 5;
      else
        return fail(p_, "expected a value");
      kind = NodeKind::Boolean;
      break;
    case '[': {
      id = add(NodeKind::Array, TableForm::None, parent, name, p_, hash);
      if (id == none) return false;
      ++p_;
      for (;;) {
        if (!skip_array_space()) return false;
        if (s_[p_] == ']') break;
        std::uint32_t element = none;
        if (!value(id, nullptr, 0, element)) return false;
        if (!skip_array_space()) return false;
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (s_[p_] != ']') return fail(p_, "expected `,` or `]` in an array");
        break;
      }
      ++p_;
      m_.nodes[id].begin = start;
      m_.nodes[id].end = p_;
      return true;
    }
    case '{': {
      id = add(NodeKind::Table, TableForm::Inline, parent, name, p_, hash);
      if (id == none) return false;
      const std::uint32_t container = id | inline_bit;
      ++p_;
      skip_ws();
      if (at(p_) == '}') {
        ++p_;
      } else {
        for (;;) {
          std::uint32_t key_begin = p_;
          if (!key()) return false;
          std::uint32_t key_end = key_end_;
          if (at(p_) != '=') return fail(p_, "expected `=` after a key");
          ++p_;
          skip_ws();
          std::uint32_t table = dotted_parent(id, container);
          if (table == none) return false;
          KeyPart last = parts_.back();
          std::uint32_t member = none;
          if (!value(table, &last, last_hash_, member)) return false;
          m_.nodes[member].entry = static_cast<std::uint32_t>(m_.entries.size());
          m_.entries.push_back({container, key_begin, key_end, member, none});
          skip_ws();
          if (at(p_) == ',') {
            ++p_;
            skip_ws();
            continue;
          }
          if (at(p_) != '}') return fail(p_, "expected `,` or `}` in an inline table");
          ++p_;
          break;
        }
      }
      m_.nodes[id].begin = start;
      m_.nodes[id].end = p_;
      return true;
    }
    default:
      if (is_digit(c) && is_digit(at(p_ + 1)) &&
          (at(p_ + 2) == ':' || (is_digit(at(p_ + 2)) && is_digit(at(p_ + 3)) && at(p_ + 4) == '-'))) {
        if (!datetime()) return false;
        kind = NodeKind::DateTime;
      } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
        if (!number(kind)) return false;
      } else {
        return fail(p_, "expected a value");
      }
  }
  id = add(kind, TableForm::None, parent, name, start, hash);
  m_.nodes[id].begin = start;
  m_.nodes[id].end = p_;
  return true;
}

void Parser::push_line(LineKind kind, std::uint32_t begin, std::uint32_t end, std::uint32_t node) {
  auto index = static_cast<std::uint32_t>(m_.lines.size());
  m_.lines.push_back({kind, begin, end, p_, section_, node});
  if (kind != LineKind::Blank && kind != LineKind::Comment) m_.sections[section_].last_item = index;
}

bool Parser::header(std::uint32_t begin) {
  bool array = at(p_ + 1) == '[';
  p_ += array ? 2 : 1;
  skip_ws();
  if (!key()) return false;
  if (array ? !starts(p_, "]]") : at(p_) != ']') return fail(p_, array ? "expected `]]`" : "expected `]`");
  p_ += array ? 2 : 1;
  std::uint32_t cur = 0;
  for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
    bool made = false;
    std::uint32_t child = child_table(cur, i, TableForm::Implicit, made);
    if (child == none) return false;
    if (!made && m_.nodes[child].kind == NodeKind::ArrayOfTables) {
      child = m_.nodes[child].last_child;  // into the array's last table
    } else if (!made && (m_.nodes[child].kind != NodeKind::Table || m_.nodes[child].form == TableForm::Inline)) {
      return fail(parts_[i].off, "a header goes through a value");
    }
    cur = child;
  }
  const KeyPart last = parts_.back();
  std::uint64_t hash = 0;
  std::uint32_t table = m_.find(cur, part_text(last), hash);
  if (!array) {
    if (table == none) {
      table = add(NodeKind::Table, TableForm::Header, cur, &last, last.off, hash);
      if (table == none) return false;
    } else if (m_.nodes[table].kind == NodeKind::Table && m_.nodes[table].form == TableForm::Implicit) {
      m_.nodes[table].form = TableForm::Header;
    } else {
      return fail(last.off, "a table or value is defined twice");
    }
  } else {
    std::uint32_t list = table;
    if (list == none) {
      list = add(NodeKind::ArrayOfTables, TableForm::None, cur, &last, last.off, hash);
      if (list == none) return false;
    } else if (m_.nodes[list].kind != NodeKind::ArrayOfTables) {
      return fail(last.off, "an array of tables reuses the name of a table or value");
    }
    table = add(NodeKind::Table, TableForm::Element, list, nullptr, last.off);
    if (table == none) return false;
  }
  std::uint32_t content_end = 0;
  if (!rest_of_line(content_end)) return false;
  section_ = static_cast<std::uint32_t>(m_.sections.size());
  m_.sections.push_back({static_cast<std::uint32_t>(m_.lines.size()), table, none});
  m_.nodes[table].container = section_;
  push_line(array ? LineKind::ArrayHeader : LineKind::Header, begin, content_end, table);
  return true;
}

bool Parser::key_value_line(std::uint32_t begin) {
  std::uint32_t key_begin = p_;
  if (!key()) return false;
  std::uint32_t key_end = key_end_;
  if (at(p_) != '=') return fail(p_, "expected `=` after a key");
  ++p_;
  skip_ws();
  std::uint32_t table = dotted_parent(m_.sections[section_].table, section_);
  if (table == none) return false;
  KeyPart last = parts_.back();
  std::uint32_t id = none;
  if (!value(table, &last, last_hash_, id)) return false;
  std::uint32_t content_end = 0;
  if (!rest_of_line(content_end)) return false;
  auto entry = static_cast<std::uint32_t>(m_.entries.size());
  m_.nodes[id].entry = entry;
  m_.entries.push_back({section_, key_begin, key_end, id, static_cast<std::uint32_t>(m_.lines.size())});
  push_line(LineKind::KeyValue, begin, content_end, id);
  return true;
}

bool Parser::run() {
  if (m_.text.size() >= 0x7FFFFFFFu) return fail(0, "document too large");
  m_.body = m_.text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (std::size_t bad = json::find_invalid_utf8(m_.text); bad != std::string::npos)
    return fail(static_cast<std::uint32_t>(bad), "invalid UTF-8");
  m_.nodes.clear();
  m_.entries.clear();
  m_.lines.clear();
  m_.sections.clear();
  m_.arena.clear();
  // Room for what a text of this size holds, so that the vectors and the index rarely grow.
  const std::size_t size = m_.text.size();
  m_.nodes.reserve(size / 12 + 16);
  m_.entries.reserve(size / 24 + 16);
  m_.lines.reserve(size / 16 + 16);
  // Only the children of large tables go into the index (see Model::find), a few per table of
  // a text of short lines; a text with more grows the index.
  std::size_t want = 16;
  while (want < size / 48) want *= 2;
  m_.slots.assign(want, ~std::uint64_t{0});
  m_.used = 0;
  m_.stale = false;
  add(NodeKind::Table, TableForm::Root, none, nullptr, 0);
  m_.sections.push_back({none, 0, none});
  std::size_t lf = m_.text.find('\n');
  m_.newline = lf != std::string::npos && lf > 0 && m_.text[lf - 1] == '\r' ? "\r\n" : "\n";
  p_ = m_.body;
  return lines();
}

bool Parser::resume(std::uint32_t checked, std::uint32_t from) {
  if (m_.text.size() >= 0x7FFFFFFFu) return fail(0, "document too large");
  if (std::size_t bad = json::find_invalid_utf8(std::string_view(m_.text).substr(checked));
      bad != std::string::npos)
    return fail(static_cast<std::uint32_t>(checked + bad), "invalid UTF-8");
  // Where the last reading ended: in the last section, and the line that ended the text now ends
  // with the line break that follows it.
  section_ = static_cast<std::uint32_t>(m_.sections.size() - 1);
  if (!m_.lines.empty()) m_.lines.back().next = from;
  p_ = from;
  return lines();
}

bool Parser::lines() {
  while (p_ < n_) {
    std::uint32_t begin = p_;
    skip_ws();
    if (p_ >= n_) {
      push_line(LineKind::Blank, begin, p_, none);
      break;
    }
    char c = s_[p_];
    if (c == '\n' || c == '\r') {
      std::uint32_t end = p_;
      if (!line_end()) return false;
      push_line(LineKind::Blank, begin, end, none);
    } else if (c == '#') {
      std::uint32_t end = 0;
      if (!rest_of_line(end)) return false;
      push_line(LineKind::Comment, begin, end, none);
    } else if (c == '[') {
      if (!header(begin)) return false;
    } else if (!key_value_line(begin)) {
      return false;
    }
  }
  return true;
}

}  // namespace

constexpr std::uint64_t empty_slot = ~std::uint64_t{0};

std::uint32_t Model::find(std::uint32_t parent, std::string_view k, std::uint64_t& h) const {
  h = mix(parent, k);
  const Node& p = nodes[parent];
  // A small table's children are walked: they lie close together, where a probe of the index
  // would read a slot and a node far from them.
  constexpr std::uint32_t kWalked = 64;
  if (p.children <= kIndexedAbove || (stale && p.children <= kWalked)) {
    if (p.kind != NodeKind::Table) return none;
    for (std::uint32_t c = p.first_child; c != none; c = nodes[c].next_sibling)
      if (key(nodes[c]) == k) return c;
    return none;
  }
  if (stale) reindex();
  if (slots.empty()) return none;
  const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    std::uint64_t slot = slots[i];
    if (slot == empty_slot) return none;
    if ((slot & 0xFFFFFFFF00000000ull) != tag) continue;
    auto id = static_cast<std::uint32_t>(slot);
    const Node& n = nodes[id];
    if (n.parent == parent && key(n) == k) return id;
  }
}

bool Model::indexed(const Node& n) const {
  return n.parent != none && nodes[n.parent].kind == NodeKind::Table && nodes[n.parent].children > kIndexedAbove;
}

void Model::reindex() const {
  stale = false;
  std::fill(slots.begin(), slots.end(), empty_slot);
  used = 0;
  for (std::uint32_t id = 1; id < nodes.size(); ++id) {
    const Node& n = nodes[id];
    if (indexed(n)) index(id, mix(n.parent, key(n)));
  }
}

void Model::enter(std::uint32_t child, std::uint64_t h) const {
  const std::uint32_t parent = nodes[child].parent;
  const Node& p = nodes[parent];
  if (p.children <= kIndexedAbove) return;
  // The index is made whole again, with the child in it.
  if (stale) {
    reindex();
    return;
  }
  if (p.children == kIndexedAbove + 1) {
    // The table has just grown large: its other children go into the index too.
    for (std::uint32_t c = p.first_child; c != none; c = nodes[c].next_sibling)
      index(c, c == child ? h : mix(parent, key(nodes[c])));
    return;
  }
  index(child, h);
}

void Model::index(std::uint32_t child, std::uint64_t h) const {
  if ((used + 1) * 2 > slots.size()) {
    std::vector<std::uint64_t> old;
    old.swap(slots);
    slots.assign(old.empty() ? 16 : old.size() * 2, empty_slot);
    used = 0;
    for (std::uint64_t slot : old)
      if (slot != empty_slot) {
        auto id = static_cast<std::uint32_t>(slot);
        index(id, mix(nodes[id].parent, key(nodes[id])));
      }
  }
  const std::size_t mask = slots.size() - 1;
  std::size_t i = h & mask;
  while (slots[i] != empty_slot) i = (i + 1) & mask;
  slots[i] = (h & 0xFFFFFFFF00000000ull) | child;
  ++used;
}

namespace {

ParseError located(const Model& m, ParseError e) {
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < e.offset && i < m.text.size(); ++i) {
    if (m.text[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = e.offset - line_start + 1;
  return e;
}

}  // namespace

Result<void, ParseError> parse_into(Model& m, std::string text) {
  m.text = std::move(text);
  Parser parser(m);
  if (parser.run()) return Ok{};
  return fail(located(m, std::move(parser.error)));
}

Result<void, ParseError> parse_more(Model& m, std::string_view more, std::uint32_t from) {
  const auto checked = static_cast<std::uint32_t>(m.text.size());
  m.text += more;
  Parser parser(m);
  if (parser.resume(checked, from)) return Ok{};
  return fail(located(m, std::move(parser.error)));
}

namespace {

bool same_node(const Node& a, const Node& b) {
  return a.kind == b.kind && a.form == b.form && a.depth == b.depth && a.key_in_arena == b.key_in_arena &&
         a.parent == b.parent && a.first_child == b.first_child && a.last_child == b.last_child &&
         a.next_sibling == b.next_sibling && a.children == b.children && a.key_off == b.key_off &&
         a.key_len == b.key_len && a.begin == b.begin && a.end == b.end && a.container == b.container &&
         a.entry == b.entry;
}

bool same_entry(const Entry& a, const Entry& b) {
  return a.container == b.container && a.key_begin == b.key_begin && a.key_end == b.key_end &&
         a.value == b.value && a.line == b.line;
}

bool same_line(const Line& a, const Line& b) {
  return a.kind == b.kind && a.begin == b.begin && a.end == b.end && a.next == b.next && a.section == b.section &&
         a.node == b.node;
}

// The front of `v` (its first `old_n` items) replaced by `front`.
template <class T>
void replace_front(std::vector<T>& v, std::size_t old_n, const std::vector<T>& front) {
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(old_n));
  v.insert(v.begin(), front.begin(), front.end());
}

}  // namespace

namespace {

// Whether the model's front is what reading the part before the first header alone made (the
// root's children may go on into the rest); the root's first child of the rest in `first_rest`.
bool front_is(const Model& m, const Model& was, std::uint32_t old_top, std::uint32_t& first_rest) {
  const auto n0 = static_cast<std::uint32_t>(was.nodes.size());
  const auto e0 = static_cast<std::uint32_t>(was.entries.size());
  const auto l0 = static_cast<std::uint32_t>(was.lines.size());
  const std::size_t a0 = was.arena.size();
  if (m.nodes.size() < n0 || m.entries.size() < e0 || m.lines.size() <= l0 ||
      m.arena.compare(0, a0, was.arena) != 0)
    return false;
  if (m.lines[l0].begin != old_top || m.sections[1].header != l0) return false;
  if (was.sections[0].header != m.sections[0].header || was.sections[0].table != m.sections[0].table ||
      was.sections[0].last_item != m.sections[0].last_item)
    return false;
  // The root: its children from the part before first, then those of the rest.
  first_rest = was.nodes[0].children == 0 ? m.nodes[0].first_child : none;
  for (std::uint32_t id = 1; id < n0; ++id) {
    Node expect = was.nodes[id];
    const Node& got = m.nodes[id];
    if (expect.parent == 0 && expect.next_sibling == none && got.next_sibling != none && got.next_sibling >= n0) {
      first_rest = got.next_sibling;
      expect.next_sibling = got.next_sibling;
    }
    if (!same_node(expect, got)) return false;
  }
  {
    Node expect = was.nodes[0];
    const Node& got = m.nodes[0];
    if (first_rest != none) {
      if (expect.children == 0) expect.first_child = got.first_child;
      expect.last_child = got.last_child;
      expect.children = got.children;
    }
    if (!same_node(expect, got) || got.children < was.nodes[0].children) return false;
  }
  for (std::uint32_t i = 0; i < e0; ++i)
    if (!same_entry(was.entries[i], m.entries[i])) return false;
  for (std::uint32_t i = 0; i < l0; ++i)
    if (!same_line(was.lines[i], m.lines[i])) return false;
  return true;
}

// Whether what follows the front refers to nothing of it but the root and its section.
bool rest_stands_alone(const Model& m, const Model& was) {
  const auto n0 = static_cast<std::uint32_t>(was.nodes.size());
  const auto e0 = static_cast<std::uint32_t>(was.entries.size());
  const auto l0 = static_cast<std::uint32_t>(was.lines.size());
  const std::size_t a0 = was.arena.size();
  auto rest_node = [&](std::uint32_t id) { return id == none || id >= n0; };
  auto rest_container = [&](std::uint32_t c) {
    if (c == none) return true;
    return (c & inline_bit) ? (c & ~inline_bit) >= n0 : c >= 1;
  };
  for (std::uint32_t id = n0; id < m.nodes.size(); ++id) {
    const Node& n = m.nodes[id];
    if (!(n.parent == 0 || rest_node(n.parent)) || !rest_node(n.first_child) || !rest_node(n.last_child) ||
        !rest_node(n.next_sibling) || !(n.entry == none || n.entry >= e0) || !rest_container(n.container) ||
        (n.key_in_arena && n.key_off < a0))
      return false;
  }
  for (std::uint32_t i = e0; i < m.entries.size(); ++i) {
    const Entry& e = m.entries[i];
    if (!rest_container(e.container) || !rest_node(e.value) || !(e.line == none || e.line >= l0)) return false;
  }
  for (std::uint32_t i = l0; i < m.lines.size(); ++i)
    if (!rest_node(m.lines[i].node) || m.lines[i].section < 1) return false;
  for (std::size_t s = 1; s < m.sections.size(); ++s) {
    const Section& sec = m.sections[s];
    if (sec.header == none || sec.header < l0 || !rest_node(sec.table) || sec.table == none ||
        !(sec.last_item == none || sec.last_item >= l0))
      return false;
  }

  return true;
}

// The rest's numbers and places moved to follow the new front `top`; the root's node as it
// will be, linking on into the rest from `first_rest`.
Node move_rest_after(Model& m, const Model& was, Model& top, std::uint32_t old_top, std::uint32_t new_top,
                     std::uint32_t first_rest) {
  const auto n0 = static_cast<std::uint32_t>(was.nodes.size());
  const auto e0 = static_cast<std::uint32_t>(was.entries.size());
  const auto l0 = static_cast<std::uint32_t>(was.lines.size());
  const std::size_t a0 = was.arena.size();
  const auto n1 = static_cast<std::uint32_t>(top.nodes.size());
  const auto e1 = static_cast<std::uint32_t>(top.entries.size());
  const auto l1 = static_cast<std::uint32_t>(top.lines.size());
  const std::int64_t dt = static_cast<std::int64_t>(new_top) - static_cast<std::int64_t>(old_top);
  const std::int64_t da = static_cast<std::int64_t>(top.arena.size()) - static_cast<std::int64_t>(a0);
  auto node = [&](std::uint32_t id) { return id == none || id < n0 ? id : id - n0 + n1; };
  auto entry = [&](std::uint32_t i) { return i == none ? none : i - e0 + e1; };
  auto line = [&](std::uint32_t i) { return i == none ? none : i - l0 + l1; };
  auto place = [&](std::uint32_t x) { return x >= old_top ? static_cast<std::uint32_t>(x + dt) : x; };
  auto container = [&](std::uint32_t c) {
    if (c == none || !(c & inline_bit)) return c;
    return node(c & ~inline_bit) | inline_bit;
  };
  for (std::uint32_t id = n0; id < m.nodes.size(); ++id) {
    Node& n = m.nodes[id];
    n.parent = node(n.parent);
    n.first_child = node(n.first_child);
    n.last_child = node(n.last_child);
    n.next_sibling = node(n.next_sibling);
    n.entry = entry(n.entry);
    n.container = container(n.container);
    n.key_off = n.key_in_arena ? static_cast<std::uint32_t>(n.key_off + da) : place(n.key_off);
    n.begin = place(n.begin);
    n.end = place(n.end);
  }
  for (std::uint32_t i = e0; i < m.entries.size(); ++i) {
    Entry& e = m.entries[i];
    e.container = container(e.container);
    e.key_begin = place(e.key_begin);
    e.key_end = place(e.key_end);
    e.value = node(e.value);
    e.line = line(e.line);
  }
  for (std::uint32_t i = l0; i < m.lines.size(); ++i) {
    Line& l = m.lines[i];
    l.begin = place(l.begin);
    l.end = place(l.end);
    l.next = place(l.next);
    l.node = node(l.node);
  }
  for (std::size_t s = 1; s < m.sections.size(); ++s) {
    Section& sec = m.sections[s];
    sec.header = line(sec.header);
    sec.table = node(sec.table);
    sec.last_item = line(sec.last_item);
  }
  Node root = top.nodes[0];
  if (first_rest != none) {
    const std::uint32_t rest = node(first_rest);
    if (root.last_child == none)
      root.first_child = rest;
    else
      top.nodes[root.last_child].next_sibling = rest;
    root.last_child = node(m.nodes[0].last_child);
    root.children += m.nodes[0].children - was.nodes[0].children;
  }
  return root;
}

}  // namespace

bool reparse_top(Model& m, std::string front, std::uint32_t old_top) {
  if (m.sections.size() < 2 || old_top > m.text.size() || m.text.size() - old_top + front.size() >= 0x7FFFFFFFu)
    return false;
  const auto new_top = static_cast<std::uint32_t>(front.size());
  // The part before the header read alone must be the start of the model: then the rest of the
  // model was made from the state that reading leaves, and only its numbers and places move.
  Model was;
  if (!parse_into(was, m.text.substr(0, old_top))) return false;
  Model top;
  if (!parse_into(top, front)) return false;
  if (was.sections.size() != 1 || top.sections.size() != 1) return false;
  std::uint32_t first_rest = none;
  if (!front_is(m, was, old_top, first_rest) || !rest_stands_alone(m, was)) return false;

  // Everything checked: the model is rebuilt from here on and can no longer fail.
  const auto n0 = static_cast<std::uint32_t>(was.nodes.size());
  const auto e0 = static_cast<std::uint32_t>(was.entries.size());
  const auto l0 = static_cast<std::uint32_t>(was.lines.size());
  const std::size_t a0 = was.arena.size();
  top.nodes[0] = move_rest_after(m, was, top, old_top, new_top, first_rest);
  replace_front(m.nodes, n0, top.nodes);
  replace_front(m.entries, e0, top.entries);
  replace_front(m.lines, l0, top.lines);
  m.sections[0] = top.sections[0];
  m.arena.replace(0, a0, top.arena);
  m.text.replace(0, old_top, front);
  m.body = top.body;
  // The rest's node ids moved: the index is built again when a lookup or a new node needs it, so
  // that several edits at the top of a large text build it once (and count what it holds).
  m.stale = true;
  return true;
}

}  // namespace vurn_core::toml::detail
