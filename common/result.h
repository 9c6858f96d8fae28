// Errors are values: every fallible operation returns a Result<T, E>.
// The interface mirrors std::expected (C++23) so that it can be swapped for it later.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, T>) Result(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(E(std::move(u.error))) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & {
    assert(!has_value());
    return *err_;
  }
  const E& error() const& {
    assert(!has_value());
    return *err_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*err_);
  }

 private:
  std::optional<E> err_;
};

}  // namespace common

// Error propagation for functions returning a Result:
//   PIN_TRY(writer.u8(1));                    returns the error of a failed Result
//   PIN_TRY_ASSIGN(auto len, reader.u16());   declares/assigns the value or returns the error
// and the same for coroutines (co_return instead of return), where `expr` usually awaits:
//   CO_TRY(co_await env.commit());
//   CO_TRY_ASSIGN(auto entries, co_await env.list());
// A coroutine holds the result by value in a named local. Keep lambdas and braced temporaries
// out of `expr`: g++ 12 destroys such temporaries inside a co_await expression twice.
#define PIN_TRY(expr) PIN_TRY_IMPL_(return, auto&&, expr)
#define PIN_TRY_ASSIGN(lhs, expr) \
  PIN_TRY_ASSIGN_IMPL_(return, PIN_TRY_CONCAT(pin_try_tmp_, __LINE__), lhs, expr)
#define CO_TRY(expr) PIN_TRY_IMPL_(co_return, auto, expr)
#define CO_TRY_ASSIGN(lhs, expr) \
  PIN_TRY_ASSIGN_IMPL_(co_return, PIN_TRY_CONCAT(co_try_tmp_, __LINE__), lhs, expr)

// `ret` is return or co_return, `decl` how the result is held.
#define PIN_TRY_IMPL_(ret, decl, expr)                                                  \
  do {                                                                                  \
    decl pin_try_result_ = (expr);                                                      \
    if (!pin_try_result_) ret ::common::unexpected(std::move(pin_try_result_).error()); \
  } while (0)
#define PIN_TRY_ASSIGN_IMPL_(ret, tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp) ret ::common::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
#define PIN_TRY_CONCAT_(a, b) a##b
#define PIN_TRY_CONCAT(a, b) PIN_TRY_CONCAT_(a, b)
