#include "core/thread_record.hpp"

#include <cxxabi.h>

#include <new>

namespace rozodudo {

constinit pthread_key_t thread_record_detail::record_key = thread_record_detail::kNoKey;

namespace {

void destroy_record(void* record) noexcept { delete static_cast<ThreadRecord*>(record); }

// The key, made once: by the first record made while the library's statics
// are built, else by `keyed` below, still as it loads. The guard of a static
// allocates nothing.
bool key_made() noexcept {
  static const bool made = [] {
    pthread_key_t key;
    if (::pthread_key_create(&key, destroy_record) != 0) return false;
    thread_record_detail::record_key = key;
    return true;
  }();
  return made;
}

[[maybe_unused]] const bool keyed = key_made();

}  // namespace

ThreadRecord* make_thread_record() noexcept {
  if (ThreadRecord* record = find_thread_record()) [[likely]]
    return record;
  if (!key_made()) return nullptr;
  auto* record = new (std::nothrow) ThreadRecord;
  if (record == nullptr) return nullptr;
  // A key past the C library's first 32 takes a block of the thread's at its
  // first value, whose refusal is ENOMEM here.
  if (::pthread_setspecific(thread_record_detail::record_key, record) != 0) {
    delete record;
    return nullptr;
  }
  // The C++ runtime makes a thread's block of exception state at its first
  // throw, and the process ends when that allocation is refused: it is made
  // now, while there is room, so that a later refusal can end as bad_alloc.
  // Asked for, not thrown for: a fresh thread's first unwinding cost its
  // first call about 15 us.
  [[maybe_unused]] abi::__cxa_eh_globals* volatile exception_state = abi::__cxa_get_globals();
  return record;
}

ThreadRecord& thread_record() {
  if (ThreadRecord* record = make_thread_record()) [[likely]]
    return *record;
  throw std::bad_alloc();
}

}  // namespace rozodudo
