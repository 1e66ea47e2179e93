#pragma once
// The borrow flag of the few mutable classes (iterators): 0 free, a positive count
// of shared borrows, -1 while one call holds it exclusively.
#include <atomic>
#include <cstdint>

#include "python/binding/entry.hpp"

namespace rozodudo::py {

class BorrowFlag {
 public:
  class Shared {
   public:
    explicit Shared(BorrowFlag& f) : f_(f) {
      std::int64_t n = f_.state_.load(std::memory_order_relaxed);
      do {
        if (n < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
      } while (!f_.state_.compare_exchange_weak(n, n + 1, std::memory_order_acquire));
    }
    ~Shared() { f_.state_.fetch_sub(1, std::memory_order_release); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    BorrowFlag& f_;
  };

  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& f) : f_(f) {
      std::int64_t free = 0;
      if (!f_.state_.compare_exchange_strong(free, -1, std::memory_order_acquire))
        raise(PyExc_RuntimeError, "Already borrowed");
    }
    ~Exclusive() { f_.state_.store(0, std::memory_order_release); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    BorrowFlag& f_;
  };

 private:
  std::atomic<std::int64_t> state_{0};
};

}  // namespace rozodudo::py
