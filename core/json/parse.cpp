#include "core/json/parse.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "core/json/scan.hpp"

namespace vurn_core::json {

namespace detail {

// The parser's side of an arena: blocks cut 8-aligned from the newest large block, a new large
// block (twice the last, or the size asked) when it runs out.
struct ArenaAccess {
  static constexpr std::size_t kFirst = 1024;
  // The largest block an arena keeps from one parse to the next.
  static constexpr std::size_t kKept = 64 * 1024;

  static void* take(ParseArena& a, std::size_t n) {
    n = (n + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(a.end_ - a.at_) < n) grow(a, n);
    void* p = a.at_;
    a.at_ += n;
    return p;
  }
  [[gnu::noinline]] static void grow(ParseArena& a, std::size_t n) {
    std::size_t size = a.blocks_ != nullptr ? 2 * a.blocks_->size : kFirst;
    size = std::max(size, n + sizeof(ParseArena::Block));
    auto* b = static_cast<ParseArena::Block*>(xmalloc(size));
    b->next = a.blocks_;
    b->size = size;
    a.blocks_ = b;
    a.at_ = reinterpret_cast<char*>(b + 1);
    a.end_ = reinterpret_cast<char*>(b) + size;
  }
  static void free_blocks(ParseArena::Block* b) noexcept {
    while (b != nullptr) {
      ParseArena::Block* next = b->next;
      std::free(b);
      b = next;
    }
  }
  // Drops the value of the last parse: the newest block is kept when it is not too large.
  static void reset(ParseArena& a) noexcept {
    ParseArena::Block* b = a.blocks_;
    if (b == nullptr) return;
    free_blocks(b->next);
    b->next = nullptr;
    if (b->size > kKept) {
      std::free(b);
      a.blocks_ = nullptr;
      a.at_ = a.end_ = nullptr;
      return;
    }
    a.at_ = reinterpret_cast<char*>(b + 1);
  }
  static Value* root(ParseArena& a) noexcept { return reinterpret_cast<Value*>(a.root_); }
};

}  // namespace detail

ParseArena::~ParseArena() { detail::ArenaAccess::free_blocks(blocks_); }

ParseArena& ParseArena::operator=(ParseArena&& o) noexcept {
  if (this != &o) {
    detail::ArenaAccess::free_blocks(blocks_);
    blocks_ = std::exchange(o.blocks_, nullptr);
    at_ = std::exchange(o.at_, nullptr);
    end_ = std::exchange(o.end_, nullptr);
  }
  return *this;
}

namespace {

using detail::Access;
using detail::ArenaAccess;
using detail::ContRep;
using uchar = unsigned char;

inline bool is_digit(uchar c) { return static_cast<uchar>(c - '0') < 10; }
inline bool is_blank(uchar c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline int hex_value(uchar c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline void put_utf8(std::string& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

class Parser {
 public:
  explicit Parser(std::string_view text, std::span<const std::string_view> picked = {}, bool picking = false)
      : b_(reinterpret_cast<const uchar*>(text.data())), p_(b_), e_(b_ + text.size()), picked_(picked),
        picking_(picking) {}
  Parser(std::string_view text, ParseAllowance& allowance) : Parser(text) {
    allowance_ = &allowance;
    allowed_ = 0;
  }
  Parser(std::string_view text, std::span<const std::string_view> picked, ParseArena& arena)
      : Parser(text, picked, true) {
    arena_ = &arena;
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    // Values in an arena are dropped with it, never one by one.
    for (std::size_t i = 0; i < sn_ && arena_ == nullptr; ++i) st_[i].~Value();
    if (st_ != local()) std::free(st_);
  }

  // Parses one value after leading blanks; on success `out` holds it and the parser stands just
  // after it.
  bool run(Value& out) {
    skip_blanks();
    if (p_ == e_) return fail_peek(p_, "EOF while parsing a value");
    if (!value(0)) return false;
    out = std::move(st_[0]);
    st_[0].~Value();
    sn_ = 0;
    return true;
  }

  // The same into the arena: its root holds the value.
  bool run_in_arena() {
    skip_blanks();
    if (p_ == e_) return fail_peek(p_, "EOF while parsing a value");
    if (!value(0)) return false;
    std::memcpy(static_cast<void*>(ArenaAccess::root(*arena_)), static_cast<const void*>(st_), sizeof(Value));
    sn_ = 0;
    return true;
  }

  std::size_t offset() const { return static_cast<std::size_t>(p_ - b_); }
  std::string& error_message() { return msg_; }
  std::size_t error_offset() const { return err_off_; }

 private:
  const uchar* b_;
  const uchar* p_;
  const uchar* e_;
  // The values of a small document's open containers fit here: most parse without a heap
  // block for them.
  static constexpr std::size_t kLocalValues = 32;
  alignas(Value) unsigned char local_[kLocalValues * sizeof(Value)];
  Value* st_ = local();  // values of the open containers, in order
  std::size_t sn_ = 0;
  std::size_t scap_ = kLocalValues;
  std::string scratch_;
  std::string msg_;
  std::size_t err_off_ = 0;
  // The top-level members to build when picking; every other value is checked and skipped.
  std::span<const std::string_view> picked_;
  bool picking_ = false;
  unsigned skip_ = 0;  // inside a skipped value: check everything, keep nothing
  // The bytes asked of the allocator so far, and the bound on them (none without an allowance).
  ParseAllowance* allowance_ = nullptr;
  std::size_t used_ = 0;
  std::size_t allowed_ = SIZE_MAX;
  // Where the value's blocks come from when not from the heap.
  ParseArena* arena_ = nullptr;

  // A string value of n bytes at `s`; one of more than 8 bytes gets a block.
  void put_string(Value* v, const char* s, std::size_t n, std::uint32_t end) {
    if (n <= 8 || arena_ == nullptr) {
      Access::make_string(v, s, n, end);
      return;
    }
    Access::make_block_string(v, arena_text(s, n), end);
  }
  detail::StrRep* arena_text(const char* s, std::size_t n) {
    auto* r = static_cast<detail::StrRep*>(ArenaAccess::take(*arena_, sizeof(detail::StrRep) + n));
    r->size = n;
    std::memcpy(r->data(), s, n);
    return r;
  }
  ContRep* new_cont(std::uint32_t cap, std::size_t item) {
    if (arena_ == nullptr) return detail::new_cont(cap, item);
    auto* r = static_cast<ContRep*>(ArenaAccess::take(*arena_, sizeof(ContRep) + cap * item));
    r->size = 0;
    r->cap = cap;
    r->begin = Value::no_pos;
    r->end = Value::no_pos;
    return r;
  }

  // A heap block of `bytes`, with the allocator's own word and rounding.
  static constexpr std::size_t block(std::size_t bytes) { return (bytes + 8 + 15) & ~std::size_t{15}; }
  // Counts `bytes` more; false, with the fault, when the allowance gives no more.
  [[gnu::always_inline]] bool count(std::size_t bytes) {
    used_ += bytes;
    return used_ <= allowed_ || extend();
  }
  [[gnu::noinline]] bool extend() {
    allowed_ = allowance_ ? allowance_->extend(used_) : 0;
    return allowed_ >= used_ || fail_here(p_, kAllowanceExceeded);
  }
  // The bound checked again inside a container, whose working space grows without a check.
  [[gnu::always_inline]] bool within_allowance() { return used_ <= allowed_ || extend(); }

  std::uint32_t pos(const uchar* p) const {
    std::size_t i = static_cast<std::size_t>(p - b_);
    return i < Value::no_pos ? static_cast<std::uint32_t>(i) : Value::no_pos - 1;
  }

  // The fault is at the byte `p` points at (not yet taken): the position includes that byte.
  bool fail_peek(const uchar* p, const char* msg) {
    std::size_t i = static_cast<std::size_t>(p - b_);
    std::size_t n = static_cast<std::size_t>(e_ - b_);
    err_off_ = std::min(i + 1, n);
    msg_ = msg;
    return false;
  }
  // The fault was found after taking the bytes before `p`.
  bool fail_here(const uchar* p, const char* msg) {
    err_off_ = static_cast<std::size_t>(p - b_);
    msg_ = msg;
    return false;
  }

  [[gnu::always_inline]] Value* push() {
    if (sn_ == scap_) grow_stack();
    return st_ + sn_++;
  }
  Value* local() { return reinterpret_cast<Value*>(local_); }
  [[gnu::noinline]] void grow_stack() {
    std::size_t cap = scap_ * 2;
    Value* n;
    if (st_ == local()) {
      n = static_cast<Value*>(std::malloc(cap * sizeof(Value)));
      if (n) std::memcpy(static_cast<void*>(n), local_, sn_ * sizeof(Value));
    } else {
      n = static_cast<Value*>(std::realloc(static_cast<void*>(st_), cap * sizeof(Value)));
    }
    if (!n) throw std::bad_alloc();
    used_ += (cap - (st_ == local() ? 0 : scap_)) * sizeof(Value);
    st_ = n;
    scap_ = cap;
  }

  void skip_blanks() {
    while (p_ < e_ && is_blank(*p_)) ++p_;
  }

  // A value starting at *p_ (not a blank, not the end), nested in `depth` containers.
  bool value(unsigned depth) {
    switch (*p_) {
      case '"':
        return string();
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        if (!literal("true")) return false;
        if (skip_) return true;
        Access::make_bool(push(), true, pos(p_));
        Access::set_length(st_ + sn_ - 1, 4);
        return true;
      case 'f':
        if (!literal("false")) return false;
        if (skip_) return true;
        Access::make_bool(push(), false, pos(p_));
        Access::set_length(st_ + sn_ - 1, 5);
        return true;
      case 'n':
        if (!literal("null")) return false;
        if (skip_) return true;
        Access::make_null(push(), pos(p_));
        Access::set_length(st_ + sn_ - 1, 4);
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!number_at()) return false;
        return true;
      default:
        return fail_peek(p_, "expected value");
    }
  }

  bool literal(const char* word) {
    const std::size_t n = std::char_traits<char>::length(word);
    if (static_cast<std::size_t>(e_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
      p_ += n;
      return true;
    }
    ++p_;
    for (const char* w = word + 1; *w; ++w) {
      if (p_ == e_) return fail_here(p_, "EOF while parsing a value");
      if (*p_ != static_cast<uchar>(*w)) return fail_here(p_ + 1, "expected ident");
      ++p_;
    }
    return true;
  }

  bool number_at() {
    const uchar* start = p_;
    if (!number()) return false;
    if (skip_) return true;
    Access::set_length(st_ + sn_ - 1, static_cast<std::size_t>(p_ - start));
    return true;
  }

  bool number() {
    const uchar* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
      if (p_ == e_) return fail_here(p_, "EOF while parsing a value");
    }
    std::uint64_t v = 0;
    bool is_float = false;
    bool wide = false;  // an integer beyond the 64-bit range
    uchar c = *p_;
    if (c == '0') {
      ++p_;
      if (p_ < e_ && is_digit(*p_)) return fail_peek(p_, "invalid number");
    } else if (c >= '1' && c <= '9') {
      v = c - '0';
      ++p_;
      // Up to 19 digits cannot overflow.
      const uchar* fast_end = p_ + std::min<std::ptrdiff_t>(18, e_ - p_);
      while (p_ < fast_end && is_digit(*p_)) v = v * 10 + (*p_++ - '0');
      while (p_ < e_ && is_digit(c = *p_)) {
        if (v > 1844674407370955161ull || (v == 1844674407370955161ull && c > '5')) wide = true;
        else v = v * 10 + (c - '0');
        ++p_;
      }
    } else {
      return fail_here(p_ + 1, "invalid number");
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ == e_) return fail_peek(p_, "EOF while parsing a value");
      if (!is_digit(*p_)) return fail_peek(p_, "invalid number");
      while (p_ < e_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_) return fail_here(p_, "EOF while parsing a value");
      if (!is_digit(*p_)) return fail_here(p_ + 1, "invalid number");
      while (p_ < e_ && is_digit(*p_)) ++p_;
      is_float = true;
    }
    std::uint32_t end = pos(p_);
    if (skip_ && !is_float && !wide) return true;
    if (!is_float && !wide) {
      if (!neg) {
        Access::make_unsigned(push(), v, end);
        return true;
      }
      if (v == 0) {
        // "-0" has no integer form.
        Access::make_double(push(), -0.0, end);
        return true;
      }
      if (v <= 9223372036854775808ull) {
        Access::make_signed(push(), static_cast<std::int64_t>(0 - v), end);
        return true;
      }
      wide = true;
    }
    return float_number(start, neg, end, wide && !is_float);
  }

  bool float_number(const uchar* start, bool neg, std::uint32_t end, bool integer) {
    double d = 0;
    auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude(start) > 0) return fail_here(p_, "number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != reinterpret_cast<const char*>(p_)) {
      return fail_here(p_, "invalid number");
    }
    if (skip_) return true;
    if (integer) {
      const auto* text = reinterpret_cast<const char*>(start);
      const auto n = static_cast<std::size_t>(p_ - start);
      if (arena_ != nullptr) {
        Access::make_wide_integer(push(), arena_text(text, n), end);
      } else {
        Access::make_wide_integer(push(), text, n, end);
      }
      return true;
    }
    Access::make_double(push(), d, end);
    return true;
  }

  // The decimal exponent of the number's leading digit, plus one: above 0 for numbers of at least
  // 1, at most 0 below 1 (used to tell overflow from underflow).
  long magnitude(const uchar* s) const {
    if (*s == '-') ++s;
    long mag = 0;
    bool seen = false;
    for (; s < p_ && is_digit(*s); ++s) {
      if (*s != '0') seen = true;
      if (seen) ++mag;
    }
    if (s < p_ && *s == '.') {
      for (++s; s < p_ && is_digit(*s); ++s) {
        if (seen) continue;
        if (*s != '0') {
          seen = true;
          break;
        }
        --mag;
      }
      while (s < p_ && is_digit(*s)) ++s;
    }
    if (!seen) return 0;
    if (s < p_ && (*s == 'e' || *s == 'E')) {
      ++s;
      bool eneg = false;
      if (*s == '+' || *s == '-') eneg = *s++ == '-';
      long e = 0;
      for (; s < p_ && is_digit(*s); ++s) e = std::min(e * 10 + (*s - '0'), 100000000L);
      mag += eneg ? -e : e;
    }
    return mag;
  }

  // A string at *p_ == '"'; pushes it.
  bool string() {
    const uchar* start = p_;
    if (const std::size_t n = short_plain(start + 1); n != kNotShort) {
      p_ = start + n + 2;
      if (skip_) return true;
      if (n > 8 && !count(block(sizeof(detail::StrRep) + n))) return false;
      Value* v = push();
      make_short_string(v, start + 1, n, pos(p_));
      Access::set_length(v, n + 2);
      return true;
    }
    return string_read();
  }

  // The same for any string (escapes, other characters, faults); out of line, so that the common
  // one above costs no more than it needs.
  [[gnu::noinline]] bool string_read() {
    const uchar* start = p_;
    const char* s;
    std::size_t n;
    if (!string_text(s, n)) return false;
    if (skip_) return true;
    if (n > 8 && !count(block(sizeof(detail::StrRep) + n))) return false;
    Value* v = push();
    put_string(v, s, n, pos(p_));
    Access::set_length(v, static_cast<std::size_t>(p_ - start));
    return true;
  }

  static constexpr std::size_t kNotShort = ~std::size_t{0};

  // Most strings of a request (keys, names, roles) are short and plain. The length of the one
  // whose text starts at `s` when its closing quote comes within 16 bytes with no escape, control
  // character or byte of 0x80 or more before it; kNotShort otherwise, and string_text() reads it
  // (with the checks and errors of every string).
  std::size_t short_plain(const uchar* s) const {
#if defined(__SSE2__)
    const std::ptrdiff_t left = e_ - s;
    __m128i a;
    unsigned skip = 0;  // bytes of the window before s
    if (left >= 16) {
      a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    } else if (e_ - b_ >= 16) {
      // The text's last 16 bytes, of which the first ones come before the string.
      a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e_ - 16));
      skip = static_cast<unsigned>(16 - left);
    } else {
      return kNotShort;
    }
    const __m128i ctl = _mm_set1_epi8(0x1F);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8('"')), _mm_cmpeq_epi8(a, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_max_epu8(a, ctl), ctl));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(special)) >> skip;
    if (stops == 0) return kNotShort;
    const unsigned n = static_cast<unsigned>(__builtin_ctz(stops));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(a)) >> skip;
    if (s[n] != '"' || (high & ((1u << n) - 1)) != 0) return kNotShort;
    return n;
#else
    (void)s;
    return kNotShort;
#endif
  }

  // A string value of n plain bytes at `s`. One of up to 8 bytes whose text goes on for 8 bytes
  // at least is taken in one word, stored as make_string() stores it (in place, the bytes past
  // its length zero).
  void make_short_string(Value* v, const uchar* s, std::size_t n, std::uint32_t end) {
    if constexpr (std::endian::native == std::endian::little) {
      if (n <= 8 && e_ - s >= 8) {
        std::uint64_t w;
        std::memcpy(&w, s, 8);
        if (n < 8) w &= (std::uint64_t{1} << (8 * n)) - 1;
        Access::make_string(v, nullptr, 0, end);
        Access::payload(*v).u = w;
        Access::flags(*v) = static_cast<std::uint8_t>(n);
        return;
      }
    }
    put_string(v, reinterpret_cast<const char*>(s), n, end);
  }

  // Reads the string at *p_ == '"' into (s, n): a view of the text when it has no escapes, else
  // of the scratch buffer. Leaves p_ after the closing quote.
  bool string_text(const char*& s, std::size_t& n) {
    const uchar* start = ++p_;
    unsigned high = 0;
    const uchar* q = scan::string_special(p_, e_, high);
    if (q < e_ && *q == '"') {
      if (high) {
        if (const uchar* bad = scan::invalid_utf8(start, q)) return fail_peek(bad, "invalid unicode code point");
      }
      s = reinterpret_cast<const char*>(start);
      n = static_cast<std::size_t>(q - start);
      p_ = q + 1;
      return true;
    }
    scratch_.clear();
    for (;;) {
      if (high) {
        if (const uchar* bad = scan::invalid_utf8(start, q)) return fail_peek(bad, "invalid unicode code point");
      }
      scratch_.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
      p_ = q;
      if (q == e_) return fail_peek(e_, "EOF while parsing a string");
      uchar c = *q;
      if (c == '"') break;
      if (c != '\\') return fail_peek(q, "control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape()) return false;
      start = p_;
      high = 0;
      q = scan::string_special(p_, e_, high);
    }
    ++p_;
    s = scratch_.data();
    n = scratch_.size();
    return true;
  }

  // An escape at *p_ == '\\'; appends its character to scratch_.
  bool escape() {
    ++p_;
    if (p_ == e_) return fail_peek(p_, "EOF while parsing a string");
    uchar c = *p_++;
    switch (c) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': break;
      default: return fail_here(p_, "invalid escape");
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(p_, "lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == e_) return fail_peek(p_, "EOF while parsing a string");
      if (*p_ != '\\') return fail_here(p_ + 1, "unexpected end of hex escape");
      if (p_ + 1 == e_) return fail_peek(e_, "EOF while parsing a string");
      if (p_[1] != 'u') return fail_here(p_ + 2, "unexpected end of hex escape");
      p_ += 2;
      std::uint32_t lo;
      if (!hex4(lo)) return false;
      if (lo < 0xDC00 || lo > 0xDFFF) return fail_here(p_, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    put_utf8(scratch_, cp);
    return true;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == e_) return fail_peek(p_, "EOF while parsing a string");
      int h = hex_value(*p_);
      ++p_;
      if (h < 0) return fail_here(p_, "invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // What picked_key() did with a top-level member's key while picking.
  enum class Key : std::uint8_t { Built, Skip, Fault };

  // Reads the key at *p_ == '"' of a top-level member while picking: pushes it when it is one of
  // the picked names, leaving p_ after it either way. A key that cannot be read is the fault
  // string() reports for it.
  Key picked_key() {
    const uchar* at = p_;
    const char* s = reinterpret_cast<const char*>(at + 1);
    std::size_t n = short_plain(at + 1);
    if (n != kNotShort) {
      p_ = at + n + 2;
    } else if (!string_text(s, n)) {
      return Key::Fault;
    }
    if (!picked(s, n)) return Key::Skip;
    if (n > 8 && !count(block(sizeof(detail::StrRep) + n))) return Key::Fault;
    Value* v = push();
    put_string(v, s, n, pos(p_));
    Access::set_length(v, static_cast<std::size_t>(p_ - at));
    return Key::Built;
  }

  bool picked(const char* s, std::size_t n) const {
    for (std::string_view name : picked_) {
      if (name.size() == n && (n == 0 || (name[0] == s[0] && std::memcmp(name.data(), s, n) == 0))) return true;
    }
    return false;
  }

  ContRep* collect(std::size_t base, std::size_t item, std::uint32_t begin) {
    std::size_t n = sn_ - base;
    ContRep* rep = new_cont(static_cast<std::uint32_t>(item == sizeof(Value) ? n : n / 2), item);
    if (n) std::memcpy(static_cast<void*>(rep->values()), st_ + base, n * sizeof(Value));
    rep->size = rep->cap;
    rep->begin = begin;
    rep->end = pos(p_);
    sn_ = base;
    return rep;
  }

  bool array(unsigned depth) {
    if (depth > max_depth) return fail_peek(p_, "recursion limit exceeded");
    std::uint32_t begin = pos(p_);
    std::size_t base = sn_;
    ++p_;
    skip_blanks();
    if (p_ == e_) return fail_peek(p_, "EOF while parsing a list");
    if (*p_ != ']') {
      for (;;) {
        if (!value(depth) || !within_allowance()) return false;
        skip_blanks();
        if (p_ == e_) return fail_peek(p_, "EOF while parsing a list");
        uchar c = *p_;
        if (c == ',') {
          ++p_;
          skip_blanks();
          if (p_ == e_) return fail_peek(p_, "EOF while parsing a value");
          if (*p_ == ']') return fail_peek(p_, "trailing comma");
          continue;
        }
        if (c == ']') break;
        return fail_peek(p_, "expected `,` or `]`");
      }
    }
    ++p_;
    if (skip_) return true;
    if (!count(block(sizeof(ContRep) + (sn_ - base) * sizeof(Value)))) return false;
    ContRep* rep = collect(base, sizeof(Value), begin);
    Access::make_container(push(), Kind::Array, rep, begin);
    return true;
  }

  bool object(unsigned depth) {
    if (depth > max_depth) return fail_peek(p_, "recursion limit exceeded");
    std::uint32_t begin = pos(p_);
    std::size_t base = sn_;
    ++p_;
    skip_blanks();
    if (p_ == e_) return fail_peek(p_, "EOF while parsing an object");
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return fail_peek(p_, "key must be a string");
        bool skipped = false;
        if (skip_ == 0 && picking_ && depth == 1) {
          const Key key = picked_key();
          if (key == Key::Fault) return false;
          skipped = key == Key::Skip;
        } else if (!string()) {
          return false;
        }
        skip_blanks();
        if (p_ == e_) return fail_peek(p_, "EOF while parsing an object");
        if (*p_ != ':') return fail_peek(p_, "expected `:`");
        ++p_;
        skip_blanks();
        if (p_ == e_) return fail_peek(p_, "EOF while parsing a value");
        skip_ += skipped ? 1 : 0;
        const bool read = value(depth);
        skip_ -= skipped ? 1 : 0;
        if (!read || !within_allowance()) return false;
        skip_blanks();
        if (p_ == e_) return fail_peek(p_, "EOF while parsing an object");
        uchar c = *p_;
        if (c == ',') {
          ++p_;
          skip_blanks();
          if (p_ == e_) return fail_peek(p_, "EOF while parsing a value");
          if (*p_ == '}') return fail_peek(p_, "trailing comma");
          continue;
        }
        if (c == '}') break;
        return fail_peek(p_, "expected `,` or `}`");
      }
    }
    ++p_;
    if (skip_) return true;
    if (!count(block(sizeof(ContRep) + (sn_ - base) * sizeof(Value)))) return false;
    ContRep* rep = collect(base, sizeof(Member), begin);
    Access::make_container(push(), Kind::Object, rep, begin);
    return true;
  }
};

}  // namespace

namespace {

Result<Value, Error> run_whole(Parser& p, std::string_view text) {
  Value out;
  if (!p.run(out)) {
    Error e = make_error(std::move(p.error_message()), p.error_offset());
    e.locate(text);
    return fail(std::move(e));
  }
  if (auto t = check_trailing(text, p.offset()); !t) return fail(std::move(t).error());
  return out;
}

}  // namespace

Result<Value, Error> parse(std::string_view text, ParseAllowance& allowance) {
  Parser p(text, allowance);
  return run_whole(p, text);
}

Result<Value, Error> parse_prefix(std::string_view text, std::size_t& end) {
  Parser p(text);
  Value out;
  if (!p.run(out)) {
    Error e = make_error(std::move(p.error_message()), p.error_offset());
    e.locate(text);
    return fail(std::move(e));
  }
  end = p.offset();
  return out;
}

Result<void, Error> check_trailing(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i < text.size() && is_blank(static_cast<uchar>(text[i]))) ++i;
  if (i == text.size()) return {};
  Error e = make_error("trailing characters", i + 1);
  e.locate(text);
  return fail(std::move(e));
}

Result<Value, Error> parse_picked(std::string_view text, std::span<const std::string_view> names) {
  Parser p(text, names, true);
  return run_whole(p, text);
}

Result<const Value*, Error> parse_picked(std::string_view text, std::span<const std::string_view> names,
                                         ParseArena& arena) {
  ArenaAccess::reset(arena);
  Parser p(text, names, arena);
  if (!p.run_in_arena()) {
    Error e = make_error(std::move(p.error_message()), p.error_offset());
    e.locate(text);
    return fail(std::move(e));
  }
  if (auto t = check_trailing(text, p.offset()); !t) return fail(std::move(t).error());
  return static_cast<const Value*>(ArenaAccess::root(arena));
}

Result<Value, Error> parse(std::string_view text) {
  std::size_t end = 0;
  auto v = parse_prefix(text, end);
  if (!v) return v;
  if (auto t = check_trailing(text, end); !t) return fail(std::move(t).error());
  return v;
}

std::size_t find_invalid_utf8(std::string_view text) noexcept {
  const auto* b = reinterpret_cast<const uchar*>(text.data());
  const uchar* bad = scan::invalid_utf8(b, b + text.size());
  return bad ? static_cast<std::size_t>(bad - b) : std::string_view::npos;
}

}  // namespace vurn_core::json
