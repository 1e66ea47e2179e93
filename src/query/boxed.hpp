#pragma once
// A heap cell with value semantics: copying copies the value. Keeps rarely used,
// large payloads out of the small variants that lanes move by value.
#include <memory>
#include <type_traits>
#include <utility>

namespace rozodudo::query {

template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  // Only from a T itself, so that overload checks never need T to be complete.
  template <class U, class = std::enable_if_t<std::is_same_v<std::decay_t<U>, T>>>
  Boxed(U&& value) : p_(std::make_unique<T>(std::forward<U>(value))) {}
  Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace rozodudo::query
