#pragma once

// An ordered JSON value. Objects keep their members in document order, and a member given twice
// is kept twice: map-like lookups (find, operator[]) take the last occurrence, record readers can
// refuse the repetition. Numbers remember whether they were written as integers; integers cover
// the whole i64 and u64 range, and an integer written beyond it is a float that keeps its digits
// (so that a reader can name it). Values parsed from text carry the byte offsets of their place
// in it, for error positions.
//
// A Value is 16 bytes; strings up to 8 bytes live inside it, longer strings, arrays and objects in
// one heap block each (or, in a value parsed into a json::ParseArena, in the arena's blocks).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vurn_core::json {

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

class Value;
struct Member;

namespace detail {
struct Access;
}

class Value {
 public:
  // No position known (values built in code).
  static constexpr std::uint32_t no_pos = 0xFFFFFFFFu;

  Value() noexcept { init(Kind::Null); }
  Value(std::nullptr_t) noexcept { init(Kind::Null); }
  template <class T, std::enable_if_t<std::is_same_v<T, bool>, int> = 0>
  Value(T b) noexcept {
    init(Kind::Bool);
    a_.b = b;
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      set_signed(static_cast<std::int64_t>(n));
    } else {
      set_unsigned(static_cast<std::uint64_t>(n));
    }
  }
  Value(double d) noexcept {
    init(Kind::Float);
    a_.d = d;
  }
  // Remembers that the number is single precision: it is written as the shortest text that reads
  // back as the same float (0.1f is written 0.1).
  Value(float f) noexcept {
    init(Kind::Float);
    a_.d = f;
    flags_ = kSingle;
  }
  // A double written with the sign of its exponent (1e+16, 1.5e-6) when it takes exponent form.
  static Value with_exponent_sign(double d) noexcept {
    Value v(d);
    v.flags_ = kExponentSign;
    return v;
  }
  Value(std::string_view s) { set_string(s.data(), s.size()); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}

  Value(const Value& o);
  Value(Value&& o) noexcept : a_(o.a_), pos_(o.pos_), kind_(o.kind_), flags_(o.flags_), extra_(o.extra_) {
    o.init(Kind::Null);
  }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { release(); }

  // Builders: Value::object({{"a", 1}, {"b", "x"}}) and Value::array({1, 2, 3}).
  static Value object();
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
  static Value array();
  static Value array(std::initializer_list<Value> elements);

  Kind kind() const noexcept { return static_cast<Kind>(kind_); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Integer || kind() == Kind::Float; }
  // Written without fraction or exponent and within the i64/u64 range (4096.0 is not).
  bool is_integer() const noexcept { return kind() == Kind::Integer; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  // An integer that fits the type.
  bool is_i64() const noexcept { return is_integer() && (negative() || a_.u <= 0x7FFFFFFFFFFFFFFFull); }
  bool is_u64() const noexcept { return is_integer() && !negative(); }
  // An integer below zero (held as i64); non-negative integers are held as u64.
  bool is_negative() const noexcept { return is_integer() && negative(); }
  // A float that was made from a float (single precision).
  bool is_single() const noexcept { return is_float() && (flags_ & kSingle); }
  bool writes_exponent_sign() const noexcept { return is_float() && (flags_ & kExponentSign); }
  // A float written as an integer beyond the i64/u64 range ("18446744073709551616"): it reads
  // as its nearest double and keeps its text for messages.
  bool is_wide_integer() const noexcept { return is_float() && flags_ == kWide; }
  // The text of a wide integer, as written ("-9223372036854775809").
  std::string_view wide_integer_text() const noexcept;

  // Accessors; the kind must match (checked by assert).
  bool as_bool() const noexcept { return a_.b; }
  std::int64_t as_i64() const noexcept { return a_.i; }
  std::uint64_t as_u64() const noexcept { return a_.u; }
  // Any number as a double (integers beyond 2^53 round).
  double as_double() const noexcept;
  std::string_view as_string() const noexcept;

  // Checked conversions: nothing when the kind or range does not fit.
  std::optional<double> get_double() const noexcept;
  std::optional<std::string_view> get_string() const noexcept;

  // Arrays and objects: the number of elements or members (0 for other kinds).
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Arrays.
  std::span<const Value> elements() const noexcept;
  std::span<Value> elements() noexcept;
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  const Value& operator[](I i) const noexcept {
    return elements()[static_cast<std::size_t>(i)];
  }
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Value& operator[](I i) noexcept {
    return elements()[static_cast<std::size_t>(i)];
  }
  // Turns null into an empty array first.
  Value& push_back(Value v);
  Value& insert(std::size_t index, Value v);
  void reserve(std::size_t n);

  // Objects.
  std::span<const Member> members() const noexcept;
  std::span<Member> members() noexcept;
  // The value of the last member named `key`, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // The last member named `key`, added as null at the end when missing; turns null into an empty
  // object first.
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // Sets the member: the first occurrence takes the value and keeps its place, later occurrences
  // go; a new key goes at the end. Turns null into an empty object first.
  Value& set(std::string_view key, Value v);
  // Appends a member even when the key is already there.
  Value& push_member(std::string_view key, Value v);
  // Removes every member named `key`; returns how many went.
  std::size_t erase(std::string_view key);

  // The value at a JSON pointer ("/choices/0/delta/content"; "~1" stands for '/', "~0" for '~';
  // "" is the value itself), or nullptr. Object steps take the last member of that name; array
  // steps take decimal indexes without leading zeros.
  const Value* pointer(std::string_view ptr) const noexcept;
  Value* pointer(std::string_view ptr) noexcept;

  // Deep equality; object members compare in order; 1 and 1.0 differ; positions are ignored.
  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Positions in the parsed text (no_pos when built in code). end_offset: the byte index just
  // after the value's last byte (for members' keys, just after the closing quote). begin_offset:
  // the index of the first byte (the opening bracket of an array or object).
  bool has_position() const noexcept;
  std::uint32_t begin_offset() const noexcept;
  std::uint32_t end_offset() const noexcept;
  // Drops the positions of this value and everything in it.
  void clear_positions() noexcept;

 private:
  friend struct detail::Access;
  static constexpr std::uint8_t kNegative = 1;  // Integer held as i64
  static constexpr std::uint8_t kSingle = 1;    // Float made from a float
  static constexpr std::uint8_t kExponentSign = 2;  // Float written as 1e+16 in exponent form
  static constexpr std::uint8_t kWide = 4;          // Float written as an out-of-range integer (heap text)
  static constexpr std::uint8_t kHeapString = 0xFF;

  void init(Kind k) noexcept {
    a_.u = 0;
    pos_ = no_pos;
    kind_ = static_cast<std::uint8_t>(k);
    flags_ = 0;
    extra_ = 0;
  }
  void set_signed(std::int64_t n) noexcept {
    init(Kind::Integer);
    if (n < 0) {
      a_.i = n;
      flags_ = kNegative;
    } else {
      a_.u = static_cast<std::uint64_t>(n);
    }
  }
  void set_unsigned(std::uint64_t n) noexcept {
    init(Kind::Integer);
    a_.u = n;
  }
  bool negative() const noexcept { return flags_ & kNegative; }
  void set_string(const char* s, std::size_t n);
  void release() noexcept {
    if (kind_ >= static_cast<std::uint8_t>(Kind::String) || flags_ == kWide) release_slow();
  }
  void release_slow() noexcept;
  void make_array_if_null();
  void make_object_if_null();

  union Payload {
    std::uint64_t u;
    std::int64_t i;
    double d;
    bool b;
    void* p;
    char s[8];
  } a_;
  std::uint32_t pos_;  // end offset for scalars and strings, begin offset for containers
  std::uint8_t kind_;
  std::uint8_t flags_;
  std::uint16_t extra_;
};

static_assert(sizeof(Value) == 16);

struct Member {
  Value name;  // always a string; its end offset is just after the key's closing quote
  Value value;

  std::string_view key() const noexcept { return name.as_string(); }
  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.name == b.name && a.value == b.value;
  }
};

inline Value object() { return Value::object(); }
inline Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  return Value::object(members);
}
inline Value array() { return Value::array(); }
inline Value array(std::initializer_list<Value> elements) { return Value::array(elements); }

// A copy read as a value rather than as text: positions gone and, in every object, a member
// given twice collapsed into one (the later value, at the first one's place).
Value plain(const Value& v);

// Storage of the heap parts of a Value, shared by the value, the parser and the writer: the
// json module's own, not for use outside it.
namespace detail {


struct StrRep {
  std::size_t size;
  char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
};

// Array and object blocks: a header, then `cap` Values (arrays) or Members (objects). Values are
// moved between blocks by copying their bytes: a Value holds no pointer into itself.
struct ContRep {
  std::uint32_t size;
  std::uint32_t cap;
  std::uint32_t begin;  // position of the opening bracket
  std::uint32_t end;    // position just after the closing bracket
  Value* values() noexcept { return reinterpret_cast<Value*>(this + 1); }
  Member* members() noexcept { return reinterpret_cast<Member*>(this + 1); }
};
static_assert(sizeof(ContRep) == 16);
static_assert(sizeof(Member) == 2 * sizeof(Value));

inline void* xmalloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

inline StrRep* new_str(const char* s, std::size_t n) {
  auto* r = static_cast<StrRep*>(xmalloc(sizeof(StrRep) + n));
  r->size = n;
  if (n) std::memcpy(r->data(), s, n);
  return r;
}

// A container block for `cap` items of `item` bytes each.
inline ContRep* new_cont(std::uint32_t cap, std::size_t item) {
  auto* r = static_cast<ContRep*>(xmalloc(sizeof(ContRep) + cap * item));
  r->size = 0;
  r->cap = cap;
  r->begin = Value::no_pos;
  r->end = Value::no_pos;
  return r;
}

struct Access {
  static Value::Payload& payload(Value& v) noexcept { return v.a_; }
  static const Value::Payload& payload(const Value& v) noexcept { return v.a_; }
  static std::uint32_t& pos(Value& v) noexcept { return v.pos_; }
  static std::uint8_t& kind(Value& v) noexcept { return v.kind_; }
  static std::uint8_t& flags(Value& v) noexcept { return v.flags_; }
  // Scalars keep their length in the text (saturated) so that their first byte can be found.
  static void set_length(Value* v, std::size_t n) noexcept {
    v->extra_ = n < 0xFFFF ? static_cast<std::uint16_t>(n) : 0xFFFF;
  }
  static ContRep* cont(const Value& v) noexcept { return static_cast<ContRep*>(v.a_.p); }

  // Raw construction for the parser: the bytes are set without releasing anything.
  static void make_string(Value* v, const char* s, std::size_t n, std::uint32_t end) {
    v->init(Kind::String);
    if (n <= 8) {
      // An empty view may carry a null pointer, which memcpy must not see even for no bytes.
      if (n != 0) std::memcpy(v->a_.s, s, n);
      v->flags_ = static_cast<std::uint8_t>(n);
    } else {
      v->a_.p = new_str(s, n);
      v->flags_ = Value::kHeapString;
    }
    v->pos_ = end;
  }
  // A string of more than 8 bytes whose block the caller made (with new_str's layout).
  static void make_block_string(Value* v, StrRep* rep, std::uint32_t end) {
    v->init(Kind::String);
    v->a_.p = rep;
    v->flags_ = Value::kHeapString;
    v->pos_ = end;
  }
  static void make_container(Value* v, Kind k, ContRep* rep, std::uint32_t begin) {
    v->init(k);
    v->a_.p = rep;
    v->pos_ = begin;
  }
  static void make_unsigned(Value* v, std::uint64_t n, std::uint32_t end) {
    v->set_unsigned(n);
    v->pos_ = end;
  }
  static void make_signed(Value* v, std::int64_t n, std::uint32_t end) {
    v->set_signed(n);
    v->pos_ = end;
  }
  static void make_double(Value* v, double d, std::uint32_t end) {
    v->init(Kind::Float);
    v->a_.d = d;
    v->pos_ = end;
  }
  // An integer written beyond the 64-bit range: a float that keeps its text.
  static void make_wide_integer(Value* v, const char* s, std::size_t n, std::uint32_t end) {
    make_wide_integer(v, new_str(s, n), end);
  }
  static void make_wide_integer(Value* v, StrRep* text, std::uint32_t end) {
    v->init(Kind::Float);
    v->a_.p = text;
    v->flags_ = Value::kWide;
    v->pos_ = end;
  }
  static void make_bool(Value* v, bool b, std::uint32_t end) {
    v->init(Kind::Bool);
    v->a_.b = b;
    v->pos_ = end;
  }
  static void make_null(Value* v, std::uint32_t end) {
    v->init(Kind::Null);
    v->pos_ = end;
  }
  // Forgets the value's content without freeing it (its bytes were moved elsewhere).
  static void forget(Value* v) noexcept { v->init(Kind::Null); }
};

}  // namespace detail

}  // namespace vurn_core::json
