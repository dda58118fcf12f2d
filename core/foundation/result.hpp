/*
 * Carries either a value or an error through a function's return. An error is wrapped in
 * Unexpected first, so that its type alone selects the error constructor, and Result then converts
 * it to its own E. Callers test the result before reading a side, since the accessors assert that
 * the side they read is the one held. The void form keeps a flag and an error in place of a
 * variant.
 */
#pragma once

// A value-or-error result, shaped after std::expected (which this standard library lacks in
// C++20 mode). Errors are values throughout the library: functions return Result<T, E>.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vurn_core {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Builds the error side: `return fail(CoreError::other("..."));`
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Tag for spelling out success where there is no value to return; Result<void, E> converts from
// it.
struct Ok {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The condition rests on U, so a T without a default constructor merely loses this overload. The
  // result is a success holding a default T.
  template <class U = T, class = std::enable_if_t<std::is_default_constructible_v<U>>>
  Result() : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Takes whatever T can be built from, such as a string literal for a std::string. Result and
  // Unexpected<E> are excluded so that copies and errors reach their own constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // The alternative is chosen by index, so an error lands on the error side even when T and E are
  // the same type.
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // With asserts compiled out, std::get still throws std::bad_variant_access on the wrong side.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(Ok) {}
  template <class G>
  Result(Unexpected<G> u) : failed_(true), error_(std::move(u).error()) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  void value() const { assert(!failed_); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  bool failed_ = false;
  // Exists on success too, so E must be default-constructible here, which the general form does
  // not ask.
  E error_{};
};

}  // namespace vurn_core
