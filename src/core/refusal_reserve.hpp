#pragma once
// Room handed back to a refused allocation, for code that does not survive an
// exception from operator new: the regex engine's compile leaves its own
// blocks half built when one unwinds through it, and a later compile fails on
// the damaged heap.
//
// While a reserve is held, the first refused operator new on the holding
// thread finds the new-handler giving the reserve's room back, and its retry
// gets through: the covered code runs to its end, and the holder then sees
// `spent()`. A second refusal there (the room taken by another thread first)
// throws, and gives back a small room for the cleanups of the unwinding. Any
// other refusal, on any thread, goes on as before (the handler
// installed before ours, else std::bad_alloc). A reserve is as large as what
// the covered code may need at its peak, so holders take turns: two at once
// would ask the address space for twice that room.
#include <cstddef>
#include <mutex>

namespace rozodudo {

class RefusalReserve {
 public:
  // Waits for the turn and maps `bytes` (never touched: address space and
  // commit only); std::bad_alloc when they cannot be had, before anything
  // covered is entered.
  explicit RefusalReserve(std::size_t bytes);
  ~RefusalReserve();
  RefusalReserve(const RefusalReserve&) = delete;
  RefusalReserve& operator=(const RefusalReserve&) = delete;

  // Whether a refusal took the room.
  bool spent() const noexcept;

 private:
  std::unique_lock<std::mutex> turn_;
};

}  // namespace rozodudo
