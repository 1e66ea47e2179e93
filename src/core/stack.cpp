#include "core/stack.hpp"

#include <pthread.h>

#include <cstdint>

#include "core/thread_record.hpp"

namespace rozodudo {
namespace {

// The thread's stack, read once per thread into its record.
void read_bounds(ThreadRecord& bounds) noexcept {
  bounds.stack_read = true;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
    bounds.stack_low = reinterpret_cast<std::uintptr_t>(base);
    bounds.stack_high = bounds.stack_low + size;
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace

bool stack_has_room(std::size_t bytes) noexcept {
  ThreadRecord* bounds = make_thread_record();
  if (bounds == nullptr) return true;  // as where the stack is not known
  if (!bounds->stack_read) [[unlikely]] read_bounds(*bounds);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here <= bounds->stack_low || here > bounds->stack_high) return true;
  return here - bounds->stack_low >= bytes;
}

}  // namespace rozodudo
