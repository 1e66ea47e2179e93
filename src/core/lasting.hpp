#pragma once
// Objects of static storage that calls may reach: made once, never destroyed.
//
// A thread may be inside a call without the interpreter lock while the process
// exits: the C library then runs the destructors of static objects, and one
// that freed a table a call still reads would end the process. A `Lasting<T>`
// builds its `T` in place and has no destructor of its own, so no destructor
// is registered for it and the object stays whole until the process is gone.
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace rozodudo {

template <class T>
class Lasting {
 public:
  template <class... Args>
  explicit Lasting(Args&&... args) {
    ::new (static_cast<void*>(room_)) T(std::forward<Args>(args)...);
  }
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(room_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(room_)); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  alignas(T) unsigned char room_[sizeof(T)];
};

static_assert(std::is_trivially_destructible_v<Lasting<std::string>>);

}  // namespace rozodudo
