#pragma once
// A replacement of the global allocation functions for the C++ tests: inert
// until armed; armed on a thread, it refuses that thread's k-th allocation from
// then on with std::bad_alloc, as a process out of memory would.
#include <cstddef>
#include <new>

namespace rozodudo::testing {

void fail_allocation(std::size_t k);  // 1 is the next allocation
void stop_failing_allocations();
// Whether the armed failure happened (the call reached its k-th allocation).
bool allocation_failed();
// The bytes that refused allocation asked for.
std::size_t refused_bytes();

// Runs `call` failing its 1st, 2nd, ... allocation until it gets through;
// `failed()` runs after each refusal (the checks that nothing changed). Gives
// the number of allocations the call needed.
template <class Call, class Failed>
std::size_t fail_each_allocation(Call&& call, Failed&& failed) {
  for (std::size_t k = 1;; ++k) {
    bool refused = false;
    fail_allocation(k);
    try {
      call();
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    const bool reached = allocation_failed();
    stop_failing_allocations();
    if (refused) {
      failed();
      continue;
    }
    if (!reached) return k - 1;
  }
}

}  // namespace rozodudo::testing
