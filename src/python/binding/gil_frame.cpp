// Taking the interpreter lock back, and dropping a last reference, from frames
// the unwinder cannot pass.
//
// While the interpreter finalizes, a thread other than the finalizing one that
// asks for the lock is ended where it waits, by a forced unwind. Through a C
// caller that unwind leaves quietly; through ours it would meet destructors and
// frames that may not throw, and end the process. This file is built without
// unwind tables (see CMakeLists.txt): the unwind finds no record of the frames
// below, and the thread ends as if every caller were C, none of ours resumed.
// Elsewhere the unwind may pass our frames (see `guarded` and `Ref`), but not a
// destructor: one that frees an object runs its finalizers from here.
//
// The interpreter reads a thread's state as it takes the lock, after it has
// checked that it is not finalizing: a thread it preempts between the two can
// read a state the finalizing thread has freed meanwhile. So every return here
// first passes the exit gate, which the interpreter's exit closes after its last
// exit function, while it is still whole (see `close_exit_gate`).
#include "python/binding/gil.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace rozodudo::py {
namespace {

std::atomic<bool> gate_closed{false};
// Threads past the open gate that do not hold the lock yet.
std::atomic<std::uint32_t> past_gate{0};
// The thread that closed the gate, the one that finalizes: it alone goes on.
// Held as its id, which no other live thread has and a forked copy of it keeps.
std::atomic<pthread_t> closer{};

// Each thread reads only whether the id is its own: its own store, or another's.
bool closing_thread() noexcept {
  return ::pthread_equal(closer.load(std::memory_order_relaxed), ::pthread_self()) != 0;
}

// The futex calls are written here, not taken from core/futex.hpp: this file's
// frames carry no unwind tables, and an inline function shared with other
// files may be linked from one that has them.
void wake_closer() noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&past_gate), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// A thread inside a call at the program's end: it never takes the lock, nor
// reads its state, again, and ends with the process.
[[noreturn]] void stay_for_good() noexcept {
  for (;;) ::pause();
}

// Counted before the gate is read, the closing thread after it: of a thread
// and the closer, at least one sees the other (both sequentially consistent).
void pass_gate() noexcept {
  if (closing_thread()) return;
  past_gate.fetch_add(1);
  if (gate_closed.load()) {
    if (past_gate.fetch_sub(1) == 1) wake_closer();
    stay_for_good();
  }
}

void gil_taken() noexcept {
  if (closing_thread()) return;
  if (past_gate.fetch_sub(1) == 1 && gate_closed.load()) wake_closer();
}

// The child has none of the threads that were past the gate. One forked
// after the gate closed is no program at its end, unless it is a copy of the
// finalizing thread, which goes on finalizing there.
void after_fork_in_child() noexcept {
  past_gate.store(0);
  if (closing_thread()) return;
  closer.store(pthread_t{}, std::memory_order_relaxed);
  gate_closed.store(false);
}

}  // namespace

void take_gil_back(PyThreadState* state) noexcept {
  pass_gate();
  PyEval_RestoreThread(state);
  gil_taken();
  asm volatile("" ::: "memory");  // no tail call: this frame must stay on the stack
}

PyGILState_STATE ensure_gil() noexcept {
  // A thread that holds the lock takes nothing: it must never wait at the gate.
  PyThreadState* own = PyGILState_GetThisThreadState();
  if (own && own == current_thread_state()) return PyGILState_Ensure();
  pass_gate();
  const PyGILState_STATE state = PyGILState_Ensure();
  gil_taken();
  asm volatile("" ::: "memory");
  return state;
}

void watch_exit_gate_over_forks() noexcept {
  static const bool forks_seen = ::pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)forks_seen;
}

void close_exit_gate() noexcept {
  closer.store(::pthread_self(), std::memory_order_relaxed);
  gate_closed.store(true);
}

void wait_until_none_past_gate() noexcept {
  for (std::uint32_t past = past_gate.load(); past != 0; past = past_gate.load())
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&past_gate), FUTEX_WAIT_PRIVATE, past, nullptr,
              nullptr, 0);
}

void release_last_reference(PyObject* object) noexcept {
  Py_DECREF(object);
  asm volatile("" ::: "memory");
}

}  // namespace rozodudo::py
