/*
 * Result holds either a T or an error E, with the value at variant index 0 and the error at index
 * 1; fail() wraps an error in Unexpected so it converts into any Result with that error type.
 * Result<void, E> keeps only an error slot and a flag. The CVT_ macros unwrap a Result and return
 * its error early, in plain functions or coroutines.
 */
#pragma once
// Result<T, E>: a value or one error. Errors are values in this code base;
// no exception crosses a layer.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvinthal {

class SdkError;

template <class E>
struct Unexpected {
  E error;
};

// Decaying E lets an lvalue or a const error be wrapped as its plain type, copied or moved into
// the Unexpected.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = SdkError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Excluding Result and Unexpected<E> keeps this constructor from swallowing copies and failures
  // meant for the other constructors.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G only has to convert to E, so fail() with a related error type still builds a failed Result.
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only an assert guards the value, so in builds without asserts std::get throws
  // bad_variant_access on an error instead.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moves the value out of an rvalue Result, which lets the TRY_ASSIGN macros take it without a
  // copy.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  // Construction always goes by in_place_index, so the value and error stay apart even when T and
  // E are the same type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  // A default-constructed Result<void, E> is success; only an Unexpected makes it fail.
  template <class G>
  Result(Unexpected<G> u) : e_(std::move(u.error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return *e_;
  }
  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  // optional-like storage without requiring E to be default constructible
  struct Holder {
    // monostate fills the empty state, so a successful Result never builds an E.
    std::variant<std::monostate, E> v;
    Holder() = default;
    Holder(E e) : v(std::move(e)) {}
    E& operator*() { return std::get<1>(v); }
    const E& operator*() const { return std::get<1>(v); }
  } e_;
  // failed_ alone decides ok(); it becomes true only in the constructor that also stores the
  // error.
  bool failed_ = false;
};

// Returns the error of `expr` from the enclosing function when it failed,
// otherwise evaluates to nothing. For functions returning Result<...>.
#define CVT_TRY(expr)                                        \
  do {                                                       \
    auto cvt_try_r_ = (expr);                                \
    if (!cvt_try_r_.ok())                                    \
      return ::corvinthal::fail(std::move(cvt_try_r_).error()); \
  } while (0)

// Same, inside a coroutine returning asio::awaitable<Result<...>>.
#define CVT_CO_TRY(expr)                                        \
  do {                                                          \
    auto cvt_try_r_ = (expr);                                   \
    if (!cvt_try_r_.ok())                                       \
      co_return ::corvinthal::fail(std::move(cvt_try_r_).error()); \
  } while (0)

// Two levels are needed so __LINE__ expands to its number before ## pastes it.
#define CVT_CONCAT_INNER_(a, b) a##b
#define CVT_CONCAT_(a, b) CVT_CONCAT_INNER_(a, b)

// `CVT_TRY_ASSIGN(auto x, f());` declares x from the value of f() or returns
// its error.
#define CVT_TRY_ASSIGN(lhs, expr) \
  CVT_TRY_ASSIGN_IMPL_(CVT_CONCAT_(cvt_try_a_, __LINE__), lhs, expr, return)
// Identical to CVT_TRY_ASSIGN but returns with co_return, for coroutines.
#define CVT_CO_TRY_ASSIGN(lhs, expr) \
  CVT_TRY_ASSIGN_IMPL_(CVT_CONCAT_(cvt_try_a_, __LINE__), lhs, expr, co_return)
// The temporary is declared in the enclosing scope, named after the line, so uses on different
// lines do not collide; lhs then takes the moved-out value.
#define CVT_TRY_ASSIGN_IMPL_(tmp, lhs, expr, ret)        \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) ret ::corvinthal::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

}  // namespace corvinthal
