// How a log line reads: the line built in a thread's buffer, escaping and quoting at eight bytes a
// step, the time stamp written once a second and patched for the others, and the fields' values.

#include "core/foundation/log_line.hpp"

#include "core/foundation/word_bytes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace vurn_core::log {

namespace {

// One line as it is built: bytes go in at a cursor, into a text that grows only for a line longer
// than any it held before (a thread's lines reuse one buffer), without the length bookkeeping of
// a string append for every piece.
class LineText {
 public:
  explicit LineText(std::string& store) : store_(store) {
    if (store_.size() < kFirstSize) store_.resize(kFirstSize);
    at_ = store_.data();
    end_ = at_ + store_.size();
  }
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  // Room for `n` more bytes at the cursor; wrote(k) then moves past the k bytes written there.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  void wrote(std::size_t n) { at_ += n; }
  void put(std::string_view v) {
    const std::size_t n = v.size();
    copy(room(n), v.data(), n);
    at_ += n;
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  std::size_t size() const { return static_cast<std::size_t>(at_ - store_.data()); }
  std::string_view text() const { return {store_.data(), size()}; }
  // Cuts the text it wrote into down to the line, for a line kept as a string of its own.
  void finish() { store_.resize(size()); }

 private:
  static constexpr std::size_t kFirstSize = 256;
  // Most pieces of a line (keys, names, numbers) are a few bytes: copied in place, in two
  // overlapping moves, rather than by a call.
  static void copy(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0 && n < 4) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    } else if (n > 16) {
      std::memcpy(to, from, n);
    }
  }
  // Out of line, so that room() is a compare where it is used.
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = size();
    store_.resize(std::max(store_.size() * 2, used + n));
    at_ = store_.data() + used;
    end_ = store_.data() + store_.size();
  }

  std::string& store_;
  char* at_;
  char* end_;
};

// Bytes a line cannot carry as they are: control characters and DEL, and within quotes also the
// quote mark and the backslash.
struct EscapedBytes {
  bool quote_marks;
  std::uint64_t operator()(std::uint64_t w) const {
    std::uint64_t m = bytes_below(w, 0x20) | bytes_equal(w, 0x7f);
    if (quote_marks) m |= bytes_equal(w, '"') | bytes_equal(w, '\\');
    return m;
  }
  bool operator()(unsigned char ch) const {
    return ch < 0x20 || ch == 0x7f || (quote_marks && (ch == '"' || ch == '\\'));
  }
};
// Bytes that put a value in quotes: blanks and control characters, DEL, the quote mark and '='.
struct QuotedBytes {
  std::uint64_t operator()(std::uint64_t w) const {
    return bytes_below(w, 0x21) | bytes_equal(w, 0x7f) | bytes_equal(w, '"') | bytes_equal(w, '=');
  }
  bool operator()(unsigned char ch) const { return ch <= ' ' || ch == '"' || ch == '=' || ch == 0x7f; }
};

// The index of the first byte of v at or after `from` in the class; v.size() when none is.
template <class Class>
std::size_t first_of(std::string_view v, std::size_t from, Class in_class) {
  const char* p = v.data();
  const std::size_t n = v.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (const std::uint64_t m = in_class(w)) return i + static_cast<std::size_t>(std::countr_zero(m) >> 3);
  }
  if (i == n) return n;
  if (n >= from + 8) {
    // The last eight bytes, of which the first few were looked at above and hold no byte of the
    // class: they give no flag, so the first flag is the first such byte of the rest.
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    const std::uint64_t m = in_class(w);
    return m ? n - 8 + static_cast<std::size_t>(std::countr_zero(m) >> 3) : n;
  }
  for (; i < n; ++i) {
    if (in_class(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

void append_escaped(LineText& out, std::string_view v, bool quote_marks) {
  // Runs of bytes that stay as they are go in whole.
  const EscapedBytes escaped{quote_marks};
  std::size_t plain_from = 0;
  for (;;) {
    const std::size_t i = first_of(v, plain_from, escaped);
    out.put(v.substr(plain_from, i - plain_from));
    if (i == v.size()) return;
    plain_from = i + 1;
    const auto ch = static_cast<unsigned char>(v[i]);
    switch (ch) {
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put(quote_marks ? "\\t" : "\t"); break;  // a message keeps its tabs
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        char* p = out.room(4);
        p[0] = '\\';
        p[1] = 'x';
        p[2] = kHex[ch >> 4];
        p[3] = kHex[ch & 0xf];
        out.wrote(4);
      }
    }
  }
}

// Whether v holds a byte of the class: as first_of, but a short text is taken in one word (its
// bytes may repeat in it, as only whether one is there counts).
template <class Class>
bool any_of(std::string_view v, Class in_class) {
  const char* p = v.data();
  const std::size_t n = v.size();
  if (n >= 8) return first_of(v, 0, in_class) != n;
  std::uint64_t w;
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    w = head | (std::uint64_t{tail} << 32);
  } else if (n > 0) {
    // The bytes not taken are letters, which no class holds.
    w = kEveryByte * 'a';
    w = (w & ~0xFFFFFFull) | static_cast<unsigned char>(p[0]) |
        (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
        (std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
  } else {
    return false;
  }
  return in_class(w) != 0;
}

void append_value(LineText& out, std::string_view v) {
  if (!v.empty() && !any_of(v, QuotedBytes{})) {
    out.put(v);
    return;
  }
  out.put('"');
  append_escaped(out, v, true);
  out.put('"');
}

// The date and time to the second of the last line this thread stamped ("2026-01-02T03:04:05"):
// lines come many to a second, and only their microseconds differ.
struct SecondStamp {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[19]{};
};
thread_local SecondStamp t_stamp;

// "00" to "99", for writing numbers two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void put_two_digits(char* p, unsigned v) { std::memcpy(p, kDigitPairs.data() + 2 * v, 2); }

// A stamp's length: "2026-01-02T03:04:05.123456Z ".
constexpr std::size_t kStampSize = 28;

// Once a second on each thread that logs: out of line, so that the stamp of the other lines is short.
[[gnu::noinline]] void append_utc_now_slow(LineText& out, std::chrono::system_clock::time_point now);

void append_utc_now(LineText& out) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::int64_t second = secs.time_since_epoch().count();
  if (second != t_stamp.second) {
    append_utc_now_slow(out, now);
    return;
  }
  const auto micros =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count());
  char* p = out.room(kStampSize);
  std::memcpy(p, t_stamp.text, sizeof t_stamp.text);
  p[19] = '.';
  const unsigned low = micros % 10000;
  put_two_digits(p + 20, micros / 10000);
  put_two_digits(p + 22, low / 100);
  put_two_digits(p + 24, low % 100);
  p[26] = 'Z';
  p[27] = ' ';
  out.wrote(kStampSize);
}

void append_utc_now_slow(LineText& out, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "2026-01-02T03:04:05.123456Z ", written digit by digit.
  char text[32];
  char* p = text;
  auto put = [&p](long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    std::string stamp;
    fmt::format_to(std::back_inserter(stamp), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", year, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    out.put(stamp);
    return;
  }
  put(year, 4);
  *p++ = '-';
  put(tm.tm_mon + 1, 2);
  *p++ = '-';
  put(tm.tm_mday, 2);
  *p++ = 'T';
  put(tm.tm_hour, 2);
  *p++ = ':';
  put(tm.tm_min, 2);
  *p++ = ':';
  put(tm.tm_sec, 2);
  *p++ = '.';
  // Kept for the next lines of this second (a time before 1970 is stamped anew each time).
  if (secs.time_since_epoch().count() >= 0) {
    std::memcpy(t_stamp.text, text, sizeof t_stamp.text);
    t_stamp.second = secs.time_since_epoch().count();
  }
  put(static_cast<long>(micros), 6);
  *p++ = 'Z';
  *p++ = ' ';
  out.put(std::string_view(text, static_cast<std::size_t>(p - text)));
}

// A field's value as Field::render() and append_value() give it, without a text of its own for
// the kinds that need none.
void append_field_value(LineText& out, const Field& f) {
  switch (f.type()) {
    case Field::Type::Text: append_value(out, f.text()); return;
    case Field::Type::Signed:
    case Field::Type::Unsigned: {
      constexpr std::size_t kDigits = 20;  // the longest: "18446744073709551615", "-9223372036854775808"
      char* p = out.room(kDigits);
      const auto r = f.type() == Field::Type::Signed ? std::to_chars(p, p + kDigits, f.signed_value())
                                                     : std::to_chars(p, p + kDigits, f.unsigned_value());
      out.wrote(static_cast<std::size_t>(r.ptr - p));  // digits and a sign need no quotes
      return;
    }
    case Field::Type::Bool: out.put(f.bool_value() ? "true" : "false"); return;
    default: append_value(out, f.render());
  }
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
  }
  return "";
}

// The level's name (level_name()) right-aligned in five columns.
std::string_view padded_level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
  }
  return "    ?";
}

}  // namespace

std::string_view format_line(std::string& store, LineLook look, const LogCall& call) {
  LineText out(store);
  if (look.timestamps) append_utc_now(out);
  if (look.colour) out.put(colour_of(call.level));
  out.put(padded_level_name(call.level));
  if (look.colour) out.put("\x1b[0m");
  out.put(' ');
  out.put(call.target);
  out.put(": ");
  append_escaped(out, call.message, false);
  for (const auto& f : call.fields) {
    out.put(' ');
    out.put(f.key());
    out.put('=');
    append_field_value(out, f);
  }
  if (look.line_end) out.put('\n');
  return out.text();
}

RecordText format_record(const LogCall& call) {
  RecordText record;
  record.fields.reserve(call.fields.size());
  record.kinds.reserve(call.fields.size());
  LineText body(record.line);
  body.put(padded_level_name(call.level));
  body.put(' ');
  body.put(call.target);
  body.put(": ");
  append_escaped(body, call.message, false);
  for (const auto& f : call.fields) {
    std::string v = f.render();
    body.put(' ');
    body.put(f.key());
    body.put('=');
    append_value(body, v);
    record.fields.emplace_back(std::string(f.key()), std::move(v));
    record.kinds.push_back(f.type());
  }
  body.finish();
  return record;
}

std::string format_masked_line(LineLook look, Level level, std::string_view masked) {
  std::string line;
  LineText out(line);
  if (look.timestamps) append_utc_now(out);
  constexpr std::size_t kLevelWidth = 5;
  if (look.colour && masked.size() >= kLevelWidth) {
    out.put(colour_of(level));
    out.put(masked.substr(0, kLevelWidth));
    out.put("\x1b[0m");
    out.put(masked.substr(kLevelWidth));
  } else {
    out.put(masked);
  }
  if (look.line_end) out.put('\n');
  out.finish();
  return line;
}

}  // namespace vurn_core::log
