#include "core/thread_record.hpp"

#include <pthread.h>

#include <new>

namespace rozodudo {
namespace {

struct Key {
  pthread_key_t key{};
  bool made = false;
};

void destroy_record(void* record) noexcept { delete static_cast<ThreadRecord*>(record); }

// Made at the first use; the guard of a static allocates nothing.
const Key& key() noexcept {
  static const Key made = [] {
    Key k;
    k.made = ::pthread_key_create(&k.key, destroy_record) == 0;
    return k;
  }();
  return made;
}

}  // namespace

ThreadRecord* find_thread_record() noexcept {
  const Key& k = key();
  return k.made ? static_cast<ThreadRecord*>(::pthread_getspecific(k.key)) : nullptr;
}

ThreadRecord* make_thread_record() noexcept {
  if (ThreadRecord* record = find_thread_record()) [[likely]]
    return record;
  const Key& k = key();
  if (!k.made) return nullptr;
  auto* record = new (std::nothrow) ThreadRecord;
  if (record == nullptr) return nullptr;
  // A key past the C library's first 32 takes a block of the thread's at its
  // first value, whose refusal is ENOMEM here.
  if (::pthread_setspecific(k.key, record) != 0) {
    delete record;
    return nullptr;
  }
  return record;
}

ThreadRecord& thread_record() {
  if (ThreadRecord* record = make_thread_record()) [[likely]]
    return *record;
  throw std::bad_alloc();
}

}  // namespace rozodudo
