#include "core/stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace rozodudo {
namespace {

// The thread's stack, read once per thread; both zero when unknown.
struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool read = false;
};

thread_local constinit StackBounds bounds;

void read_bounds() noexcept {
  bounds.read = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
    bounds.low = reinterpret_cast<std::uintptr_t>(base);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

bool stack_has_room(std::size_t bytes) noexcept {
  if (!bounds.read) [[unlikely]] read_bounds();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= bounds.low || here > bounds.high) return true;
  return here - bounds.low >= bytes;
}

}  // namespace rozodudo
