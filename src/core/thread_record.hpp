#pragma once
// The calling thread's own state: one record per thread, allocated by us and
// reached through a key of the C library's (pthread_getspecific).
//
// The C library makes a thread's copy of a loaded library's thread-local data
// at the thread's first access to it, and registers a thread-local's
// destructor at its first use; it aborts the process when either allocation
// is refused. So the extension has no thread-local variable. A record is made
// where a refusal can end the call as a failure (the binding's entry, a
// worker's warm-up, core code that may throw std::bad_alloc), and the key's
// destructor destroys it, parts and all, when the thread ends. Readers in
// paths that cannot fail read the defaults below on a thread without one.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rozodudo {

// A part of the record that a module defines and makes at its first need.
struct ThreadPart {
  virtual ~ThreadPart() = default;
};

struct ThreadRecord {
  // The binding's: the method the innermost frame runs and the one about to
  // enter its frame (binding/entry.hpp); the thread's interpreter state as
  // noted on entry, and whether the thread is being ended (binding/gil.hpp);
  // the plugin hooks' nesting (plugins/adapter.cpp).
  const char* running_method = nullptr;
  const char* entering_method = nullptr;
  void* own_thread_state = nullptr;
  bool thread_ending = false;
  int hook_nesting = 0;
  // The pool's: loops kept on the thread or handed over, a caller taking part
  // in its shared loop beside its hand (core/loops.hpp), in its arena, the depth of pool work under way (core/pool.cpp).
  bool stay_here = false;
  bool hand_over = false;
  bool beside_hand = false;
  bool in_arena = false;
  int work_depth = 0;
  // The thread's stack, read once; both zero when unknown (core/stack.cpp).
  bool stack_read = false;
  std::uintptr_t stack_low = 0;
  std::uintptr_t stack_high = 0;
  // The thread's source of hash keys, seeded at its first (core/hash/siphash.cpp).
  bool sip_seeded = false;
  std::uint64_t sip_state = 0;
  // Made at first need: the dictionaries' spare branches, the queries' random
  // generator, the buffer the text form's reader gathers its lists in.
  std::unique_ptr<ThreadPart> branch_pool;
  std::unique_ptr<ThreadPart> generator;
  std::unique_ptr<ThreadPart> gathering;
};

namespace thread_record_detail {
// Made as the library loads, before any thread can call it. Until then, or
// if none could be made, a key past the C library's last, under which it
// holds no value.
inline constexpr pthread_key_t kNoKey = ~pthread_key_t{0};
extern pthread_key_t record_key;
}  // namespace thread_record_detail

// The calling thread's record, or null when it has none yet.
inline ThreadRecord* find_thread_record() noexcept {
  return static_cast<ThreadRecord*>(::pthread_getspecific(thread_record_detail::record_key));
}
// The calling thread's record, made when it has none; null when refused.
ThreadRecord* make_thread_record() noexcept;
// As `make_thread_record`; throws std::bad_alloc when refused.
ThreadRecord& thread_record();

// The part in `slot` of a record, made when there is none.
template <class Part>
Part& thread_part(std::unique_ptr<ThreadPart>& slot) {
  if (!slot) slot = std::make_unique<Part>();
  return static_cast<Part&>(*slot);
}

}  // namespace rozodudo
