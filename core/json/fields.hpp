#pragma once

// One list of a record's fields for both its reader and its writer, so that the two cannot drift
// apart. The list is a generic lambda over a field visitor and the record:
//
//   constexpr auto kProgressFields = [](auto& f, auto& p) {
//     f.required("stage", p.stage);
//     f.required("phase", p.phase, kPhases);          // Words or Variants: read and written by name
//     f.required("extra", p.extra, json::read_plain); // a reader of its own; written as it is
//     f.nullable("alias", p.alias);                   // none is written null
//     f.omittable("bytes_per_sec", p.bytes_per_sec);  // none, false or empty is left out
//     f.defaulted("keep", p.keep, false);             // always written; missing reads the default
//   };
//   Result<Progress, json::Error> read_json(const json::Value& v, json::Tag<Progress>) {
//     return json::read_fields<Progress>(v, "struct Progress", kProgressFields);
//   }
//   void to_json(json::Writer& w, const Progress& p) { json::write_fields(w, p, kProgressFields); }
//
// Reading follows RecordReader: required() is r.required; nullable() and omittable() of an optional
// are r.optional (missing or null is none); omittable() of a bool or a container is r.defaulted
// with false or empty (null is refused); defaulted() is r.defaulted (the fallback may be a function
// giving it, called only when the member is missing). Writing follows the list's order.
//
// The list also gives the record's equality (fields_equal), so that a member the list holds is
// both published and compared: a record whose == decides whether to publish it can't leave a new
// member out of one or the other.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/record.hpp"
#include "core/json/write.hpp"

namespace vurn_core::json {

// A visitor of a field list that treats every kind of field alike: each entry, whatever its
// absence rule or codec, is `Derived::field(key, member)`.
template <class Derived>
class EachField {
 public:
  template <class T, class... Rest>
  void required(std::string_view key, const T& field, Rest&&...) {
    self().field(key, field);
  }
  template <class T, class... Rest>
  void nullable(std::string_view key, const T& field, Rest&&...) {
    self().field(key, field);
  }
  template <class T, class... Rest>
  void omittable(std::string_view key, const T& field, Rest&&...) {
    self().field(key, field);
  }
  template <class T, class... Rest>
  void defaulted(std::string_view key, const T& field, Rest&&...) {
    self().field(key, field);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A number, a flag or an enum: one comparison, and the members that most often tell two
// snapshots apart.
template <class T>
inline constexpr bool is_scalar_field = std::is_arithmetic_v<T> || std::is_enum_v<T>;

// The addresses of one record's fields in the list's order; the other record's visit reads its
// counterpart of field i at index i (same list, same order, so the same type).
class FieldAddresses : public EachField<FieldAddresses> {
 public:
  template <class T>
  void field(std::string_view, const T& member) {
    // A list this long is a record to split; failing loudly beats reading past the end.
    if (count_ == at_.size()) std::abort();
    at_[count_++] = &member;
  }

  template <class T>
  const T& at(std::size_t i) const {
    return *static_cast<const T*>(at_[i]);
  }

 private:
  std::array<const void*, 64> at_{};
  std::size_t count_ = 0;
};

// Compares a record's fields, of one kind (scalars or the rest), with the other record's.
class FieldComparer : public EachField<FieldComparer> {
 public:
  FieldComparer(const FieldAddresses& other, bool scalars) : other_(other), scalars_(scalars) {}

  template <class T>
  void field(std::string_view, const T& member) {
    const std::size_t i = next_++;
    if (!equal_ || is_scalar_field<T> != scalars_) return;
    equal_ = member == other_.at<T>(i);
  }

  bool equal() const { return equal_; }

 private:
  const FieldAddresses& other_;
  bool scalars_;
  bool equal_ = true;
  std::size_t next_ = 0;
};
}  // namespace detail

// Reads the fields of a list into a record.
class FieldReader {
 public:
  explicit FieldReader(RecordReader& r) : r_(r) {}

  template <class T>
  void required(std::string_view key, T& field) {
    field = r_.required<T>(key);
  }
  template <class T, class Codec>
  void required(std::string_view key, T& field, const Codec& codec) {
    field = r_.required(key, codec);
  }
  template <class T>
  void nullable(std::string_view key, std::optional<T>& field, InArray in_array = InArray::Optional) {
    field = r_.optional<T>(key, in_array);
  }
  template <class T, class Codec>
  void nullable(std::string_view key, std::optional<T>& field, const Codec& codec) {
    field = r_.optional(key, codec);
  }
  template <class T>
  void omittable(std::string_view key, T& field) {
    if constexpr (detail::is_optional<T>::value) {
      field = r_.optional<typename T::value_type>(key);
    } else {
      field = r_.defaulted<T>(key);
    }
  }
  template <class T>
  void omittable(std::string_view key, std::optional<T>& field, InArray in_array) {
    field = r_.optional<T>(key, in_array);
  }
  template <class T, class Codec>
  void omittable(std::string_view key, std::optional<T>& field, const Codec& codec) {
    field = r_.optional(key, codec);
  }
  template <class T, class D>
  void defaulted(std::string_view key, T& field, D&& fallback) {
    if constexpr (std::is_invocable_v<D&>) {
      if (const Value* v = r_.member(key)) {
        auto r = Decoder<T>::read(*v);
        if (r) {
          field = std::move(*r);
        } else {
          r_.fail(std::move(r).error(), *v);
        }
      } else {
        field = fallback();
      }
    } else {
      field = r_.defaulted<T>(key, T(std::forward<D>(fallback)));
    }
  }
  template <class T>
  void defaulted(std::string_view key, T& field) {
    field = r_.defaulted<T>(key);
  }
  template <class T, class D, class Codec>
  void defaulted(std::string_view key, T& field, D&& fallback, const Codec& codec) {
    field = r_.defaulted(key, T(std::forward<D>(fallback)), codec);
  }

 private:
  RecordReader& r_;
};

// What an omittable() field writes: nothing (null) for none, false or empty; else the value, an
// optional's own. Every writer of a field list leaves the same fields out through it.
template <class T>
auto omittable_value(const T& field) {
  if constexpr (detail::is_optional<T>::value) {
    return field ? &*field : nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return field ? &field : nullptr;
  } else {
    return field.empty() ? nullptr : &field;
  }
}

// Writes the fields of a list from a record.
class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}

  template <class T>
  void required(std::string_view key, const T& field) {
    w_.member(key, field);
  }
  template <class T, class Codec>
  void required(std::string_view key, const T& field, const Codec& codec) {
    coded(key, field, codec);
  }
  template <class T>
  void nullable(std::string_view key, const std::optional<T>& field, InArray = InArray::Optional) {
    w_.member(key, field);
  }
  template <class T, class Codec>
  void nullable(std::string_view key, const std::optional<T>& field, const Codec& codec) {
    if (field) {
      coded(key, *field, codec);
    } else {
      w_.key(key).null();
    }
  }
  template <class T>
  void omittable(std::string_view key, const T& field) {
    if (const auto* value = omittable_value(field)) w_.member(key, *value);
  }
  template <class T>
  void omittable(std::string_view key, const std::optional<T>& field, InArray) {
    w_.optional_member(key, field);
  }
  template <class T, class Codec>
  void omittable(std::string_view key, const std::optional<T>& field, const Codec& codec) {
    if (field) coded(key, *field, codec);
  }
  template <class T, class D>
  void defaulted(std::string_view key, const T& field, D&&) {
    w_.member(key, field);
  }
  template <class T>
  void defaulted(std::string_view key, const T& field) {
    w_.member(key, field);
  }
  template <class T, class D, class Codec>
  void defaulted(std::string_view key, const T& field, D&&, const Codec& codec) {
    coded(key, field, codec);
  }

 private:
  // A codec writes by name (Words, Variants), by its write(Writer&, value), or, when it only reads
  // (json::read_plain, json::list_of), leaves the value to be written as it is.
  template <class T, class Codec>
  void coded(std::string_view key, const T& field, const Codec& codec) {
    if constexpr (requires { codec.name(field); }) {
      w_.member(key, codec.name(field));
    } else if constexpr (requires { codec.write(w_, field); }) {
      w_.key(key);
      codec.write(w_, field);
    } else {
      w_.member(key, field);
    }
  }

  Writer& w_;
};

// Reads a record of type T with its field list; `rules` as RecordReader takes them.
template <class T, class Fields, class... Rules>
Result<T, Error> read_fields(const Value& v, std::string_view name, const Fields& fields, Rules... rules) {
  RecordReader r(v, name, rules...);
  FieldReader f(r);
  T record{};
  fields(f, record);
  return r.result(std::move(record));
}

// Writes a record as an object with its field list.
template <class T, class Fields>
void write_fields(Writer& w, const T& record, const Fields& fields) {
  w.begin_object();
  FieldWriter f(w);
  fields(f, record);
  w.end_object();
}

// Whether two records are equal in every field of their list, each field by its own ==: the
// numbers, flags and enums first, then the rest, each in the list's order, stopping at the first
// difference.
template <class T, class Fields>
bool fields_equal(const T& a, const T& b, const Fields& fields) {
  detail::FieldAddresses theirs;
  fields(theirs, b);
  detail::FieldComparer scalars(theirs, true);
  fields(scalars, a);
  if (!scalars.equal()) return false;
  detail::FieldComparer rest(theirs, false);
  fields(rest, a);
  return rest.equal();
}

// A record read and written with its field list, as the codec of a field that holds it (for a
// record without read_json and to_json of its own): f.required("identity", s.identity, kIdentity).
template <class T, class Fields, class... Rules>
struct RecordCodec {
  std::string_view record_name;
  Fields fields;
  std::tuple<Rules...> rules;

  Result<T, Error> operator()(const Value& v) const {
    return std::apply([&](auto... r) { return read_fields<T>(v, record_name, fields, r...); }, rules);
  }
  void write(Writer& w, const T& record) const { write_fields(w, record, fields); }
};

template <class T, class Fields, class... Rules>
constexpr RecordCodec<T, Fields, Rules...> record_codec(std::string_view name, Fields fields, Rules... rules) {
  return {name, fields, {rules...}};
}

}  // namespace vurn_core::json
