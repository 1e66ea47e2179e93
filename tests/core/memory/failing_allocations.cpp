#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace rozodudo::testing {
namespace {

thread_local std::size_t countdown = 0;  // 0: not armed
thread_local bool failed = false;
thread_local std::size_t refused = 0;

void* allocate(std::size_t n, std::size_t alignment) {
  if (countdown != 0 && --countdown == 0) {
    failed = true;
    refused = n;
    throw std::bad_alloc();
  }
  if (n == 0) n = 1;
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment)
                                                  : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void fail_allocation(std::size_t k) {
  failed = false;
  refused = 0;
  countdown = k;
}
void stop_failing_allocations() { countdown = 0; }
bool allocation_failed() { return failed; }
std::size_t refused_bytes() { return refused; }

}  // namespace rozodudo::testing

using rozodudo::testing::allocate;

// Every form is replaced, the nothrow ones too: a form left to the library
// (or to a sanitizer's runtime) would hand out blocks that our delete frees.
namespace {
void* allocate_or_null(std::size_t n, std::size_t alignment) noexcept {
  try {
    return allocate(n, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
