#include "core/pool.hpp"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <re2/re2.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace rozodudo {
namespace {

using tbb::global_control;

// What a new worker needs besides its stack: its thread-local blocks and the
// scheduler's records of it (a few pages), and its own heap, for which the C
// library reserves 64 MiB of address space at the thread's first allocation.
// Where the address space is capped, a thread that would take that much of
// the rest is not worth starting.
constexpr std::size_t kStartRoom = std::size_t{68} << 20;
// Past this wait for one worker to come up, opening stops where it is.
constexpr auto kComingUp = std::chrono::seconds(5);

thread_local volatile unsigned char touched;

struct Pool {
  std::mutex lock;
  std::unique_ptr<global_control> cap;  // null: not held closed, or fully open
  int wanted = 0;
  // One arena of one worker slot per started worker: each adds demand for
  // exactly one thread, and together they keep the started threads alive.
  std::vector<std::unique_ptr<tbb::task_arena>> seats;
  bool settled = false;  // every worker started, or one could not be: no more attempts
  std::atomic<bool> opening{false};  // held closed and not settled: open_pool has work to do
  std::atomic<int> seated{0};
  std::atomic<bool> go{false};
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: its threads may outlive static destruction
  return *p;
}

bool room_for_a_thread() {
  const std::size_t size = global_control::active_value(global_control::thread_stack_size) + kStartRoom;
  // Address space only: nothing is committed.
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, size);
  return true;
}

// A worker's first task: it allocates the thread-local storage that work
// touches while there is room (a failure there ends the process), then stays
// busy until released, so that the next demand makes a new thread instead of
// waking this one.
void hold(Pool& p) noexcept {
  try {
    touched = 1;  // ours
    absl::flat_hash_set<int> table;
    table.insert(1);
    static const re2::RE2 any(".");
    (void)re2::RE2::PartialMatch("a", any);
    throw 0;  // the exception handling's own, which a refused allocation needs
  } catch (...) {
  }
  p.seated.fetch_add(1, std::memory_order_acq_rel);
  while (!p.go.load(std::memory_order_acquire)) std::this_thread::yield();
}

bool all_seated(const Pool& p, int count) {
  const auto until = std::chrono::steady_clock::now() + kComingUp;
  while (p.seated.load(std::memory_order_acquire) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

void hold_pool_closed() {
  Pool& p = pool();
  std::lock_guard guard(p.lock);
  if (p.cap || p.settled) return;
  p.wanted = static_cast<int>(global_control::active_value(global_control::max_allowed_parallelism)) - 1;
  p.settled = p.wanted <= 0;
  if (p.settled) return;
  p.seats.reserve(static_cast<std::size_t>(p.wanted));
  p.cap = std::make_unique<global_control>(global_control::max_allowed_parallelism, 1);
  p.opening.store(true, std::memory_order_release);
}

void open_pool() noexcept {
  Pool& p = pool();
  if (!p.opening.load(std::memory_order_acquire)) return;
  std::lock_guard guard(p.lock);
  if (!p.cap || p.settled) return;
  int started = static_cast<int>(p.seats.size());
  if (!room_for_a_thread()) return;  // as before: the threads there are, until room is made
  bool failed = false;
  p.seated.store(0, std::memory_order_relaxed);
  p.go.store(false, std::memory_order_release);
  try {
    // Threads started by an earlier call slept since: each takes its seat again.
    for (auto& seat : p.seats) seat->enqueue([&p] { hold(p); });
    failed = !all_seated(p, started);
    while (!failed && started < p.wanted && room_for_a_thread()) {
      // The cap rises while no new demand waits, so no thread starts inside
      // it; the new seat's demand then starts one thread, here, where a
      // failure is caught.
      p.cap = std::make_unique<global_control>(global_control::max_allowed_parallelism, started + 2);
      auto& seat = p.seats.emplace_back(std::make_unique<tbb::task_arena>(1, 0));
      seat->enqueue([&p] { hold(p); });
      ++started;
      failed = !all_seated(p, started);
    }
  } catch (...) {
    failed = true;
  }
  p.go.store(true, std::memory_order_release);
  if (started == p.wanted) p.cap.reset();  // back to the pool's own width, which all threads now fill
  p.settled = failed || started == p.wanted;
  if (p.settled) p.opening.store(false, std::memory_order_release);
}

}  // namespace rozodudo
