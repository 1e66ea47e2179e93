#pragma once
// A step run once, as std::call_once runs it, in frames of our own. The
// library's call_once is the C library's pthread_once, a C frame with a
// cleanup: the first exception that unwinds through such a frame makes the C
// library load the unwinder's library for it, and a process out of memory
// cannot, so it aborts. No exception of ours crosses a C frame.
//
// One caller runs the step, the others wait for it; a step that throws leaves
// the flag open, its exception goes to its own caller, and a later call runs
// the step again. The flag makes no allocation.
#include <atomic>
#include <cstdint>
#include <utility>

#include "core/loops.hpp"
#include "core/scheduler_inner.hpp"

namespace rozodudo {

class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  bool done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }

  // Runs `step` unless a call ran it whole; callers meanwhile wait.
  template <class F>
  void call(F&& step) {
    while (!done()) {
      if (claim()) {
        Finish finish{*this, false};
        std::forward<F>(step)();
        finish.whole = true;
        return;
      }
      wait();
    }
  }

  // The same for a step that runs work on the pool: it runs isolated (while
  // it waits for its work, its thread takes no other task, which could call it
  // again), and callers meanwhile take part in its work until it ends. On a
  // thread that never calls the worker library (its loops stay on it or go to
  // a hand, which runs each isolated), the step runs as `call` runs it, and
  // such a caller waits instead of helping.
  //
  // A caller taking pieces of its shared loop beside its hand would run the
  // step's loops in order while the hand and the workers wait for it: it hands
  // the step to a hand of its own, in the pool, where they help.
  template <class F>
  void call_on_pool(F&& step) {
    if (!loops::in_library()) {
      if (!done() && loops::beside_hand() && call_on_hand(step)) return;
      return call(std::forward<F>(step));
    }
    while (!done()) {
      if (claim()) {
        Finish finish{*this, false};
        auto run = [&] {
          // Shared only here, where the scheduler knows the thread: the
          // release that ends it reads the thread's records, and cannot
          // throw to make them.
          share();
          finish.shared = true;
          std::forward<F>(step)();
        };
        isolated(run);
        finish.whole = true;
        return;
      }
      help();
    }
  }

 private:
  // Open, or left open by a step that threw; run whole; claimed by a caller;
  // claimed and run isolated, its work open to helpers (`running_`).
  enum : std::uint32_t { kOpen, kDone, kClaimed, kShared };

  struct Finish {
    OnceFlag& flag;
    bool shared;
    bool whole = false;
    ~Finish() { flag.finish(whole, shared); }
  };

  bool claim() noexcept {
    std::uint32_t open = kOpen;
    return state_.compare_exchange_strong(open, kClaimed, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void wait() const noexcept {
    const std::uint32_t seen = state_.load(std::memory_order_acquire);
    if (seen == kClaimed || seen == kShared) state_.wait(seen, std::memory_order_acquire);
  }
  // False, with nothing run, when no hand can be had.
  template <class F>
  bool call_on_hand(F& step) {
    auto on_pool = [&] { call_on_pool(step); };
    loops::detail::Handed<decltype(on_pool)> job{on_pool};
    if (!run_on_hand(&decltype(job)::run, &job)) return false;
    job.take();
    return true;
  }
  void finish(bool whole, bool shared) noexcept;
  void share() noexcept;
  // The step and its helpers share one isolation, this flag's: each takes only
  // tasks of the step's work while it waits.
  template <class F>
  void isolated(F& step) {
    scheduler::isolated(this, step);
  }
  void help();

  std::atomic<std::uint32_t> state_{kOpen};
  // Held while a shared step runs: its helpers wait on it in the pool.
  scheduler::Pending running_{0};
};

}  // namespace rozodudo
