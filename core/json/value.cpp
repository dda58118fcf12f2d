#include "core/json/value.hpp"

#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vurn_core::json {

using detail::ContRep;
using detail::StrRep;

namespace {

constexpr std::size_t kValueSize = sizeof(Value);
constexpr std::size_t kMemberSize = sizeof(Member);

std::uint32_t grow_cap(std::uint32_t cap, std::size_t need) {
  std::size_t c = cap ? std::size_t(cap) * 2 : 4;
  if (c < need) c = need;
  if (c > 0xFFFFFFFFu) {
    if (need > 0xFFFFFFFFu) throw std::length_error("json container too large");
    c = 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(c);
}

ContRep* grow(ContRep* r, std::size_t need, std::size_t item) {
  std::uint32_t cap = grow_cap(r ? r->cap : 0, need);
  if (!r) return detail::new_cont(cap, item);
  auto* n = static_cast<ContRep*>(std::realloc(r, sizeof(ContRep) + cap * item));
  if (!n) throw std::bad_alloc();
  n->cap = cap;
  return n;
}

}  // namespace

void Value::set_string(const char* s, std::size_t n) {
  detail::Access::make_string(this, s, n, no_pos);
}

void Value::release_slow() noexcept {
  // Most values of a document hold no block (numbers, literals, strings of up to 8 bytes, keys
  // among them): only those that do are visited.
  auto holds_block = [](const Value& v) {
    return v.kind_ >= static_cast<std::uint8_t>(Kind::Array) ||
           (v.kind_ == static_cast<std::uint8_t>(Kind::String) && v.flags_ == kHeapString) || v.flags_ == kWide;
  };
  switch (kind()) {
    case Kind::Float:
      if (flags_ == kWide) std::free(a_.p);
      break;
    case Kind::String:
      if (flags_ == kHeapString) std::free(a_.p);
      break;
    case Kind::Array: {
      auto* r = static_cast<ContRep*>(a_.p);
      if (r) {
        Value* v = r->values();
        for (std::uint32_t i = 0; i < r->size; ++i) {
          if (holds_block(v[i])) v[i].release_slow();
        }
        std::free(r);
      }
      break;
    }
    case Kind::Object: {
      auto* r = static_cast<ContRep*>(a_.p);
      if (r) {
        Member* m = r->members();
        for (std::uint32_t i = 0; i < r->size; ++i) {
          if (holds_block(m[i].name)) m[i].name.release_slow();
          if (holds_block(m[i].value)) m[i].value.release_slow();
        }
        std::free(r);
      }
      break;
    }
    default:
      break;
  }
}

Value::Value(const Value& o) : a_(o.a_), pos_(o.pos_), kind_(o.kind_), flags_(o.flags_), extra_(o.extra_) {
  switch (o.kind()) {
    case Kind::Float:
      if (o.flags_ == kWide) {
        auto* r = static_cast<StrRep*>(o.a_.p);
        a_.p = detail::new_str(r->data(), r->size);
      }
      break;
    case Kind::String:
      if (o.flags_ == kHeapString) {
        auto* r = static_cast<StrRep*>(o.a_.p);
        a_.p = detail::new_str(r->data(), r->size);
      }
      break;
    case Kind::Array:
    case Kind::Object: {
      auto* r = static_cast<ContRep*>(o.a_.p);
      if (!r) break;
      bool obj = o.kind() == Kind::Object;
      std::size_t item = obj ? kMemberSize : kValueSize;
      auto* n = detail::new_cont(r->size, item);
      n->begin = r->begin;
      n->end = r->end;
      a_.p = n;
      // Copy one by one, keeping the count right should a copy throw.
      try {
        if (obj) {
          for (std::uint32_t i = 0; i < r->size; ++i) {
            new (&n->members()[i]) Member(r->members()[i]);
            n->size = i + 1;
          }
        } else {
          for (std::uint32_t i = 0; i < r->size; ++i) {
            new (&n->values()[i]) Value(r->values()[i]);
            n->size = i + 1;
          }
        }
      } catch (...) {
        release_slow();
        throw;
      }
      break;
    }
    default:
      break;
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // `o` may live inside this value (v = std::move(v["a"])): take it before releasing.
    Payload a = o.a_;
    std::uint32_t pos = o.pos_;
    std::uint8_t kind = o.kind_, flags = o.flags_;
    std::uint16_t extra = o.extra_;
    o.init(Kind::Null);
    release();
    a_ = a;
    pos_ = pos;
    kind_ = kind;
    flags_ = flags;
    extra_ = extra;
  }
  return *this;
}

Value Value::object() {
  Value v;
  v.kind_ = static_cast<std::uint8_t>(Kind::Object);
  v.a_.p = nullptr;
  return v;
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = object();
  if (members.size()) {
    auto* r = detail::new_cont(static_cast<std::uint32_t>(members.size()), kMemberSize);
    v.a_.p = r;
    for (const auto& [k, val] : members) {
      new (&r->members()[r->size]) Member{Value(k), val};
      ++r->size;
    }
  }
  return v;
}

Value Value::array() {
  Value v;
  v.kind_ = static_cast<std::uint8_t>(Kind::Array);
  v.a_.p = nullptr;
  return v;
}

Value Value::array(std::initializer_list<Value> elements) {
  Value v = array();
  if (elements.size()) {
    auto* r = detail::new_cont(static_cast<std::uint32_t>(elements.size()), kValueSize);
    v.a_.p = r;
    for (const auto& e : elements) {
      new (&r->values()[r->size]) Value(e);
      ++r->size;
    }
  }
  return v;
}

double Value::as_double() const noexcept {
  switch (kind()) {
    case Kind::Integer:
      return negative() ? static_cast<double>(a_.i) : static_cast<double>(a_.u);
    case Kind::Float:
      if (flags_ == kWide) {
        // Checked by the parser: the text is an integer within the double range.
        std::string_view t = wide_integer_text();
        double d = 0;
        std::from_chars(t.data(), t.data() + t.size(), d);
        return d;
      }
      return a_.d;
    default:
      return 0.0;
  }
}

std::string_view Value::as_string() const noexcept {
  assert(is_string());
  if (flags_ == kHeapString) {
    auto* r = static_cast<const StrRep*>(a_.p);
    return {const_cast<StrRep*>(r)->data(), r->size};
  }
  return {a_.s, flags_};
}

std::string_view Value::wide_integer_text() const noexcept {
  assert(is_wide_integer());
  auto* r = static_cast<StrRep*>(a_.p);
  return {r->data(), r->size};
}

std::optional<double> Value::get_double() const noexcept {
  if (!is_number()) return std::nullopt;
  return as_double();
}
std::optional<std::string_view> Value::get_string() const noexcept {
  if (!is_string()) return std::nullopt;
  return as_string();
}

std::size_t Value::size() const noexcept {
  if (kind() != Kind::Array && kind() != Kind::Object) return 0;
  auto* r = static_cast<const ContRep*>(a_.p);
  return r ? r->size : 0;
}

std::span<const Value> Value::elements() const noexcept {
  if (kind() != Kind::Array || !a_.p) return {};
  auto* r = static_cast<ContRep*>(a_.p);
  return {r->values(), r->size};
}
std::span<Value> Value::elements() noexcept {
  if (kind() != Kind::Array || !a_.p) return {};
  auto* r = static_cast<ContRep*>(a_.p);
  return {r->values(), r->size};
}

std::span<const Member> Value::members() const noexcept {
  if (kind() != Kind::Object || !a_.p) return {};
  auto* r = static_cast<ContRep*>(a_.p);
  return {r->members(), r->size};
}
std::span<Member> Value::members() noexcept {
  if (kind() != Kind::Object || !a_.p) return {};
  auto* r = static_cast<ContRep*>(a_.p);
  return {r->members(), r->size};
}

void Value::make_array_if_null() {
  if (is_null()) *this = array();
  if (!is_array()) throw std::logic_error("json value is not an array");
}

void Value::make_object_if_null() {
  if (is_null()) *this = object();
  if (!is_object()) throw std::logic_error("json value is not an object");
}

void Value::reserve(std::size_t n) {
  if (is_object()) {
    auto* r = static_cast<ContRep*>(a_.p);
    if (!r || r->cap < n) a_.p = grow(r, n, kMemberSize);
    return;
  }
  make_array_if_null();
  auto* r = static_cast<ContRep*>(a_.p);
  if (!r || r->cap < n) a_.p = grow(r, n, kValueSize);
}

Value& Value::push_back(Value v) { return insert(size(), std::move(v)); }

Value& Value::insert(std::size_t index, Value v) {
  make_array_if_null();
  auto* r = static_cast<ContRep*>(a_.p);
  std::size_t n = r ? r->size : 0;
  if (index > n) index = n;
  if (!r || r->size == r->cap) a_.p = r = grow(r, n + 1, kValueSize);
  Value* items = r->values();
  if (index < n) std::memmove(static_cast<void*>(items + index + 1), items + index, (n - index) * kValueSize);
  new (items + index) Value(std::move(v));
  ++r->size;
  return items[index];
}

const Value* Value::find(std::string_view key) const noexcept {
  auto ms = members();
  const std::size_t n = key.size();
  if constexpr (std::endian::native == std::endian::little) {
    if (n <= 8) {
      // A name of up to 8 bytes is held in place with the bytes past its length zero, its length
      // in flags_ (make_string): one word and the length tell it, without a call.
      const auto* k = reinterpret_cast<const unsigned char*>(key.data());
      std::uint64_t word = 0;
      if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, k, 4);
        std::memcpy(&tail, k + n - 4, 4);
        word = head | (std::uint64_t{tail} << (8 * (n - 4)));
      } else if (n > 0) {
        word = k[0] | (std::uint64_t{k[n / 2]} << (8 * (n / 2))) | (std::uint64_t{k[n - 1]} << (8 * (n - 1)));
      }
      for (std::size_t i = ms.size(); i-- > 0;) {
        const Value& name = ms[i].name;
        if (name.flags_ == n && name.a_.u == word) return &ms[i].value;
      }
      return nullptr;
    }
  }
  for (std::size_t i = ms.size(); i-- > 0;) {
    if (ms[i].key() == key) return &ms[i].value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::push_member(std::string_view key, Value v) {
  make_object_if_null();
  auto* r = static_cast<ContRep*>(a_.p);
  std::size_t n = r ? r->size : 0;
  if (!r || r->size == r->cap) a_.p = r = grow(r, n + 1, kMemberSize);
  Member* m = new (r->members() + n) Member{Value(key), std::move(v)};
  ++r->size;
  return m->value;
}

Value& Value::operator[](std::string_view key) {
  make_object_if_null();
  if (Value* v = find(key)) return *v;
  return push_member(key, Value());
}

Value& Value::set(std::string_view key, Value v) {
  make_object_if_null();
  auto* r = static_cast<ContRep*>(a_.p);
  std::size_t n = r ? r->size : 0;
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (r->members()[i].key() == key) {
      first = i;
      break;
    }
  }
  if (first == n) return push_member(key, std::move(v));
  Member* ms = r->members();
  // Later occurrences go first, so that `first` stays where it is.
  std::size_t out = first + 1;
  for (std::size_t i = first + 1; i < n; ++i) {
    if (ms[i].key() == key) {
      ms[i].~Member();
    } else {
      if (out != i) std::memcpy(static_cast<void*>(ms + out), ms + i, kMemberSize);
      ++out;
    }
  }
  r->size = static_cast<std::uint32_t>(out);
  ms[first].value = std::move(v);
  return ms[first].value;
}

std::size_t Value::erase(std::string_view key) {
  if (!is_object() || !a_.p) return 0;
  auto* r = static_cast<ContRep*>(a_.p);
  Member* ms = r->members();
  std::size_t out = 0;
  for (std::size_t i = 0; i < r->size; ++i) {
    if (ms[i].key() == key) {
      ms[i].~Member();
    } else {
      if (out != i) std::memcpy(static_cast<void*>(ms + out), ms + i, kMemberSize);
      ++out;
    }
  }
  std::size_t gone = r->size - out;
  r->size = static_cast<std::uint32_t>(out);
  return gone;
}

const Value* Value::pointer(std::string_view ptr) const noexcept {
  const Value* cur = this;
  if (ptr.empty()) return cur;
  if (ptr[0] != '/') return nullptr;
  std::string token;
  std::size_t i = 1;
  for (;;) {
    std::size_t j = ptr.find('/', i);
    std::string_view raw = ptr.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    token.clear();
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '~') {
        token += raw[k];
        continue;
      }
      if (k + 1 == raw.size() || (raw[k + 1] != '0' && raw[k + 1] != '1')) return nullptr;
      token += raw[k + 1] == '0' ? '~' : '/';
      ++k;
    }
    if (cur->is_object()) {
      cur = cur->find(token);
    } else if (cur->is_array()) {
      if (token.empty() || token.size() > 10 || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= cur->size()) return nullptr;
      cur = &cur->elements()[index];
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
    if (j == std::string_view::npos) return cur;
    i = j + 1;
  }
}

Value* Value::pointer(std::string_view ptr) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->pointer(ptr));
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Integer:
      return a.is_negative() == b.is_negative() && a.as_u64() == b.as_u64();
    case Kind::Float:
      return a.as_double() == b.as_double();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array: {
      auto x = a.elements(), y = b.elements();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      auto x = a.members(), y = b.members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
  }
  return false;
}

bool Value::has_position() const noexcept { return begin_offset() != no_pos; }

std::uint32_t Value::begin_offset() const noexcept {
  if (kind() == Kind::Array || kind() == Kind::Object) {
    auto* r = static_cast<const ContRep*>(a_.p);
    return r ? r->begin : no_pos;
  }
  if (pos_ == no_pos || extra_ == 0xFFFF || extra_ > pos_) return pos_;
  return pos_ - extra_;
}

std::uint32_t Value::end_offset() const noexcept {
  if (kind() == Kind::Array || kind() == Kind::Object) {
    auto* r = static_cast<const ContRep*>(a_.p);
    return r ? r->end : no_pos;
  }
  return pos_;
}

void Value::clear_positions() noexcept {
  pos_ = no_pos;
  if (kind() == Kind::Array || kind() == Kind::Object) {
    auto* r = static_cast<ContRep*>(a_.p);
    if (!r) return;
    r->begin = r->end = no_pos;
    if (kind() == Kind::Array) {
      for (auto& v : elements()) v.clear_positions();
    } else {
      for (auto& m : members()) {
        m.name.clear_positions();
        m.value.clear_positions();
      }
    }
  }
}

namespace {

// Up to this many members, plain() finds a name given before by looking over the members.
constexpr std::size_t kPlainScanUpTo = 32;

Value plain_object(std::span<const Member> members) {
  Value out = Value::object();
  out.reserve(members.size());
  if (members.size() <= kPlainScanUpTo) {
    for (const auto& m : members) out.set(m.key(), plain(m.value));
    return out;
  }
  // A large object: each name's place found in a table of the members taken so far (their
  // indexes, open addressing, at least twice as many slots as members) rather than by a look over
  // them, which would take time with the square of their number.
  std::size_t slots = 64;
  while (slots < 2 * members.size()) slots <<= 1;
  std::vector<std::uint32_t> placed(slots, 0);  // a member's index + 1; 0: a free slot
  for (const auto& m : members) {
    const std::string_view key = m.key();
    for (std::size_t i = std::hash<std::string_view>{}(key) & (slots - 1);; i = (i + 1) & (slots - 1)) {
      if (placed[i] == 0) {
        placed[i] = static_cast<std::uint32_t>(out.size() + 1);
        out.push_member(key, plain(m.value));
        break;
      }
      Member& taken = out.members()[placed[i] - 1];
      if (taken.key() == key) {
        taken.value = plain(m.value);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Value plain(const Value& v) {
  switch (v.kind()) {
    case Kind::Array: {
      Value out = Value::array();
      out.reserve(v.size());
      for (const auto& e : v.elements()) out.push_back(plain(e));
      return out;
    }
    case Kind::Object: return plain_object(v.members());
    default: {
      Value out = v;
      out.clear_positions();
      return out;
    }
  }
}

}  // namespace vurn_core::json
