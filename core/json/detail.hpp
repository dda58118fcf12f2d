#pragma once

// Storage of the heap parts of a Value, shared by the value, the parser and the writer. Not for
// use outside the json module.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/json/value.hpp"

namespace vurn_core::json::detail {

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
    v->init(Kind::Float);
    v->a_.p = new_str(s, n);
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

}  // namespace vurn_core::json::detail
