#include "core/pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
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
constexpr std::size_t kStartRoom = std::size_t{68} << 20;
// Under a cap on the address space, the workers together reserve at most this
// share of the room left beside them, so that the process keeps the rest.
constexpr std::size_t kRoomShare = 4;
constexpr std::size_t kRoomProbeStep = std::size_t{1} << 20;
// Past this wait for workers to come to their seats, opening stops where it is
// and a fork goes on. Never reached in ordinary use: the seats are taken while
// no other work is under way.
constexpr auto kComingUp = std::chrono::seconds(5);
// How often an opening looks whether the work under way has ended.
constexpr auto kQuietPoll = std::chrono::microseconds(50);

thread_local volatile unsigned char touched;
thread_local int work_depth = 0;

// An arena of one worker slot per started worker: each adds demand for
// exactly one thread, and together they keep the started threads alive.
// Each park is a round: the seat's worker notes the round it took, and a
// worker still in an earlier round's hold leaves it at once, since that round
// was released, and takes the new one.
struct Seat {
  tbb::task_arena arena{1, 0};
  std::atomic<std::uint64_t> taken{0};
};

struct Pool {
  std::mutex lock;
  std::unique_ptr<global_control> cap;  // null: not held closed, or fully open
  int wanted = 0;                       // set before `opening`
  std::vector<std::unique_ptr<Seat>> seats;
  // Seats whose thread could not be made: their task may still run on a free
  // worker, so they are kept, apart, and never counted.
  std::vector<std::unique_ptr<Seat>> unmade;
  bool settled = false;              // every worker started, or one could not be: no more attempts
  std::atomic<bool> opening{false};  // held closed and not settled: open_pool has work to do
  std::atomic<int> started{0};       // the seats, read without the lock
  std::atomic<std::uint64_t> round{0};     // the last park
  std::atomic<std::uint64_t> released{0};  // the last park let go
  // Threads with pool work under way; threads that wait until there is none
  // (a fork, an opening), while new work waits for them; a fork among them.
  std::atomic<int> busy{0};
  std::atomic<int> quiet{0};
  std::atomic<bool> forking{false};
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: its threads may outlive static destruction
  return *p;
}

std::size_t worker_size() {
  return global_control::active_value(global_control::thread_stack_size) + kStartRoom;
}

bool reservable(std::size_t size) {
  // Address space only: nothing is committed.
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, size);
  return true;
}

// The workers the address space's cap allows in all, `started` of them there.
int workers_the_room_allows(int started) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  std::size_t low = 0;
  std::size_t high = limit.rlim_cur;
  while (high - low > kRoomProbeStep) {
    const std::size_t middle = low + (high - low) / 2;
    (reservable(middle) ? low : high) = middle;
  }
  const std::size_t beside = low + static_cast<std::size_t>(started) * worker_size();
  return static_cast<int>(std::min<std::size_t>(beside / kRoomShare / worker_size(), INT_MAX));
}

void* nothing(void*) { return nullptr; }

// Whether a thread with a worker's stack can be made now: a cap on threads or
// processes refuses it here, before the scheduler would meet it.
bool thread_can_be_made() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, global_control::active_value(global_control::thread_stack_size));
  pthread_t thread;
  const bool made = ::pthread_create(&thread, &attributes, nothing, nullptr) == 0;
  ::pthread_attr_destroy(&attributes);
  if (made) ::pthread_join(thread, nullptr);
  return made;
}

// A worker's task: it allocates the thread-local storage that work touches
// while there is room (a failure there ends the process), then stays busy
// until released, so that the next demand makes a new thread instead of
// waking this one, and a fork finds it holding no lock of the scheduler.
void hold(Pool& p, Seat& seat, std::uint64_t round) noexcept {
  try {
    touched = 1;  // ours
    absl::flat_hash_set<int> table;
    table.insert(1);
    static const re2::RE2 any(".");
    (void)re2::RE2::PartialMatch("a", any);
    throw 0;  // the exception handling's own, which a refused allocation needs
  } catch (...) {
  }
  seat.taken.store(round, std::memory_order_release);
  while (p.released.load(std::memory_order_acquire) < round) std::this_thread::yield();
}

void enqueue_hold(Pool& p, Seat& seat) {
  const std::uint64_t round = p.round.load(std::memory_order_relaxed);
  seat.arena.enqueue([&p, &seat, round] { hold(p, seat, round); });
}

bool all_taken(const Pool& p) {
  const std::uint64_t round = p.round.load(std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + kComingUp;
  for (const auto& seat : p.seats) {
    while (seat->taken.load(std::memory_order_acquire) < round) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

// Every started worker to its seat, until `release`; false when one did not come.
bool park(Pool& p) {
  p.round.fetch_add(1, std::memory_order_relaxed);
  for (auto& seat : p.seats) enqueue_hold(p, *seat);
  return all_taken(p);
}

void release(Pool& p) { p.released.store(p.round.load(std::memory_order_relaxed), std::memory_order_release); }

// Kept for good, also at the full width: without a cap the scheduler follows
// demand of its own.
void set_cap(Pool& p, int threads) noexcept {
  try {
    p.cap = std::make_unique<global_control>(global_control::max_allowed_parallelism, threads);
  } catch (...) {
  }
}

void enter(Pool& p) noexcept {
  for (;;) {
    p.busy.fetch_add(1);
    if (p.quiet.load() == 0) return;
    if (p.busy.fetch_sub(1) == 1) p.busy.notify_all();
    for (int quiet = p.quiet.load(); quiet != 0; quiet = p.quiet.load()) p.quiet.wait(quiet);
  }
}

void hush(Pool& p) noexcept { p.quiet.fetch_add(1); }

void unhush(Pool& p) noexcept {
  p.quiet.fetch_sub(1);
  p.quiet.notify_all();
}

void leave(Pool& p) noexcept {
  if (p.busy.fetch_sub(1) == 1) p.busy.notify_all();
}

// Before a fork: no work under way, no opening, every worker parked.
void before_fork() noexcept {
  Pool& p = pool();
  p.forking.store(true);
  hush(p);
  const int own = work_depth > 0 ? 1 : 0;
  for (int busy = p.busy.load(); busy != own; busy = p.busy.load()) p.busy.wait(busy);
  p.lock.lock();
  if (p.seats.empty()) return;
  try {
    park(p);
  } catch (...) {
  }
}

void after_fork_in_parent() noexcept {
  Pool& p = pool();
  // As after an opening: the work held back first, then the seats.
  p.forking.store(false);
  unhush(p);
  release(p);
  p.lock.unlock();
}

void after_fork_in_child() noexcept {
  Pool& p = pool();
  release(p);
  if (!p.seats.empty()) {
    // The workers' threads were not copied, and their seats stay taken: the
    // child's loops run on its calling thread.
    set_cap(p, 1);
    for (auto& seat : p.seats) (void)seat.release();  // never touched again
    p.seats.clear();
    p.started.store(0, std::memory_order_relaxed);
    p.settled = true;
    p.opening.store(false, std::memory_order_release);
  }
  p.lock.unlock();
  p.busy.store(work_depth > 0 ? 1 : 0);
  p.quiet.store(0);
  p.forking.store(false);
}

// Waits, new pool work held back, until no thread has pool work under way;
// false when a fork comes meanwhile, which the opening lets go first.
bool quiet_down(Pool& p) {
  while (p.busy.load() != 0) {
    if (p.forking.load()) return false;
    std::this_thread::sleep_for(kQuietPoll);
  }
  return true;
}

// Starts workers up to `usable`, with the pool's lock held and new work held
// back: every started worker sits in its seat, so the only demand is the new
// seat's, and raising the cap starts exactly its one thread, here. True when
// the workers are parked, to be released.
bool open_quietly(Pool& p, int usable) noexcept {
  if (!p.cap || p.settled) return false;
  int started = static_cast<int>(p.seats.size());
  if (usable <= started) return false;
  const int target = std::min(usable, workers_the_room_allows(started));
  if (target <= started || !reservable(worker_size()) || !quiet_down(p)) return false;
  bool failed = false;
  try {
    // Threads started by an earlier call slept since: each takes its seat again.
    failed = !park(p);
    while (!failed && started < target && reservable(worker_size())) {
      if (!thread_can_be_made()) {
        failed = true;
        break;
      }
      // The cap rises while no new demand waits, so no thread starts inside
      // it; the new seat's demand then starts one thread, here, where a
      // failure is caught.
      p.cap = std::make_unique<global_control>(global_control::max_allowed_parallelism, started + 2);
      auto seat = std::make_unique<Seat>();
      try {
        enqueue_hold(p, *seat);
      } catch (...) {
        p.unmade.push_back(std::move(seat));
        throw;
      }
      p.seats.push_back(std::move(seat));
      ++started;
      failed = !all_taken(p);
    }
  } catch (...) {
    failed = true;
  }
  p.started.store(started, std::memory_order_release);
  // The width is the threads that exist, whatever stopped the opening.
  set_cap(p, started + 1);
  p.settled = failed || started == p.wanted;
  if (p.settled) p.opening.store(false, std::memory_order_release);
  return true;
}

}  // namespace

void hold_pool_closed() {
  Pool& p = pool();
  static const bool forks_wait = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)forks_wait;
  std::lock_guard guard(p.lock);
  if (p.cap || p.settled) return;
  p.wanted = static_cast<int>(global_control::active_value(global_control::max_allowed_parallelism)) - 1;
  p.settled = p.wanted <= 0;
  if (p.settled) return;
  p.seats.reserve(static_cast<std::size_t>(p.wanted));
  p.cap = std::make_unique<global_control>(global_control::max_allowed_parallelism, 1);
  p.opening.store(true, std::memory_order_release);
}

void open_pool(std::size_t elements) noexcept {
  Pool& p = pool();
  if (!p.opening.load(std::memory_order_acquire)) return;
  const std::size_t threads = elements / kElementsPerThread;
  if (threads < 2) return;
  const int usable = static_cast<int>(std::min<std::size_t>(threads - 1, static_cast<std::size_t>(p.wanted)));
  if (usable <= p.started.load(std::memory_order_acquire)) return;
  // Out of its own pool work meanwhile: an opening waits for work under way.
  const int depth = pause_pool_work();
  {
    std::lock_guard guard(p.lock);
    hush(p);
    const bool parked = open_quietly(p, usable);
    // The work held back comes first: its demand, met by the seats already,
    // asks the scheduler for nothing, and the seats' end then gives nothing
    // back either, so no change of demand races another.
    unhush(p);
    if (parked) release(p);
  }
  resume_pool_work(depth);
}

void begin_pool_work() noexcept {
  if (work_depth++ == 0) enter(pool());
}

void end_pool_work() noexcept {
  if (--work_depth == 0) leave(pool());
}

int pause_pool_work() noexcept {
  const int depth = work_depth;
  if (depth > 0) {
    work_depth = 0;
    leave(pool());
  }
  return depth;
}

void resume_pool_work(int depth) noexcept {
  if (depth == 0) return;
  enter(pool());
  work_depth = depth;
}

}  // namespace rozodudo
