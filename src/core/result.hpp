/*
 * Carries either a success value or an error up the call chain without throwing the error. A
 * function returns a plain value or an Err, and both convert to its Result; the caller asks ok()
 * first and then reads the side that is held. The two macros at the end do that test and return
 * the error from the enclosing function as an Err, which converts once more into that function's
 * own error type.
 */
#pragma once
// Errors are values: a fallible operation returns Result<T, E>.
// A small stand-in for std::expected, which our compiler's C++20 mode lacks.
#include <type_traits>
#include <utility>
#include <variant>

namespace rozodudo {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // The side is chosen by position, not by type, so T and E may be the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts an Err of any type E can be built from, so an inner layer's error widens on return.
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the side that is not held throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with nothing to return on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : has_error_(true), error_(std::move(err.error)) {}

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool has_error_ = false;
  // Present on success too, so E must be default constructible, and error() then gives that
  // default instead of throwing.
  E error_{};
};

}  // namespace rozodudo

// Propagates the error of a Result-returning expression; yields its value otherwise.
#define RZ_TRY(expr)                                            \
  ({                                                            \
    auto rz_try_result_ = (expr);                               \
    if (!rz_try_result_.ok())                                   \
      return ::rozodudo::Err{std::move(rz_try_result_).error()}; \
    std::move(rz_try_result_).value();                          \
  })
// Drops a success value, so it also serves Result<void, E>, which has no value() for RZ_TRY to
// yield.
#define RZ_CHECK(expr)                                          \
  do {                                                          \
    auto rz_try_result_ = (expr);                               \
    if (!rz_try_result_.ok())                                   \
      return ::rozodudo::Err{std::move(rz_try_result_).error()}; \
  } while (0)
