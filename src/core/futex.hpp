#pragma once
// Sleeping on a 32-bit atomic word and waking its sleepers, through the
// kernel's futex: for the waits that std::atomic's own cannot make, one with a
// bound, or one that a signal to the thread ends. No allocation, no throw.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>

namespace rozodudo::futex {

template <class Word>
concept Word32 = sizeof(std::atomic<Word>) == 4 && std::atomic<Word>::is_always_lock_free;

// Sleeps while `word` holds `seen`, until woken, a signal to the thread, or
// `at_most` (none when negative). It may also return for nothing: callers look
// at the word again.
template <Word32 Word>
void sleep_while(std::atomic<Word>& word, Word seen, std::chrono::nanoseconds at_most = std::chrono::nanoseconds(-1)) noexcept {
  timespec bound{};
  const bool bounded = at_most.count() >= 0;
  if (bounded) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at_most);
    bound.tv_sec = static_cast<std::time_t>(seconds.count());
    bound.tv_nsec = static_cast<long>((at_most - seconds).count());
  }
  ::syscall(SYS_futex, reinterpret_cast<Word*>(&word), FUTEX_WAIT_PRIVATE, seen, bounded ? &bound : nullptr, nullptr,
            0);
}

template <Word32 Word>
void wake_all(std::atomic<Word>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<Word*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace rozodudo::futex
