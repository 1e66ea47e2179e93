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

#include "core/hash_table.hpp"
#include <re2/re2.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/futex.hpp"
#include "core/loops.hpp"
#include "core/refusal_reserve.hpp"
#include "core/scheduler_inner.hpp"
#include "core/thread_record.hpp"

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
// Past this wait for workers to leave the arena, a fork goes on. Never reached
// in ordinary use: a worker leaves once its task at hand is done.
constexpr auto kComingUp = std::chrono::seconds(5);

// Hands, the threads that run callers' loops in the pool's arena beside its
// workers, and so its slots for them; a caller that finds none free runs its
// loop on its own thread.
constexpr int kCallerSlots = 64;
// A hand idle this long ends: the hands a burst of callers made go with it.
constexpr auto kHandIdleEnd = std::chrono::seconds(1);
// A hand that has run a loop, and a caller that has handed one, look for the
// other this many times (a few microseconds of pauses) before they sleep, and
// no longer (but see `kHandStaysUp`): on a pool as wide as the CPUs, threads
// that watch take CPUs from the workers, which watch for work themselves, and
// from the callers' own work between their loops (on three CPUs, every hand
// watching for 20 to 100 us made a filter over 65,536 nodes slower).
constexpr int kWatchLooks = 64;
// A caller that took part in its loop, or that is alone on the pool, looks
// longer for its hand's end: it waits only for the last pieces the others
// took, or for a short loop that no other caller's work waits behind. Not for
// a call handed whole (the overview, a long sort), which runs for hundreds of
// microseconds or more: beside the hand and every worker, a watching caller is
// a thread past the pool's width, and one that yields its CPU to a worker
// looks again only when that worker stops, so it keeps neither its CPU nor a
// quick return (an overview of 200,000 nodes on three CPUs, its caller
// watching, spent most of each call in the run queue, and took 1.1 times as
// long as with the caller asleep).
constexpr int kTailLooks = 64 * kWatchLooks;
// A hand whose caller was alone on the pool looks for its next loop this long
// more, giving its CPU up between looks, before it sleeps: that caller's next
// loop often comes soon, and a hand woken from sleep starts it late, the later
// the longer its CPU has idled (on fifteen CPUs, a minimum over 94,800 nodes
// called 1 ms after the one before took about 50 us with the hand asleep, 32
// with it awake). The workers wait about as long in the scheduler before they
// sleep. Beside other callers a hand stays up so only while there is room for
// it (`kRoomPerHand`), and otherwise sleeps at once: many hands that watch
// take the workers' CPUs.
constexpr auto kHandStaysUp = std::chrono::milliseconds(1);
// Beside other callers, a hand stays up as a lone caller's does while the
// hands in use, each counted this many times, are no more than the CPUs the
// pool may use. Three callers on fifteen CPUs otherwise woke their hands from
// sleep at nearly every loop (27,000 wake-ups in 30,000 calls), and took 1.1
// to 1.2 times as long as with their hands up; counted twice each, eight
// callers' hands up on fifteen CPUs took CPUs from their callers' own work
// (1.2 times as long at the median), and four times, none did.
constexpr int kRoomPerHand = 4;
// The hand of a lone caller's call handed whole stays up only this long, and
// first gives its CPU up once, which its caller, just woken, may be waiting
// for: that caller's next call comes only after its own work on the result,
// which a hand up for a millisecond takes CPU from (on three CPUs, overviews
// of 200,000 nodes in blocks of 20 took 1.08 to 1.10 times a caller in the
// arena itself at the median, against 1.02 to 1.04 with the hand asleep), but
// a hand woken from sleep starts each of such calls in a row late (on seven
// CPUs, 15 to 20 us at the median of overviews of 65,536 nodes).
constexpr auto kHandStaysUpAfterWhole = std::chrono::microseconds(100);
// A caller counts as alone on the pool only when no other caller gave a hand
// back within this while. Callers that come in turn (a pool of the user's
// threads, say) take the CPUs that each other's Python work between calls
// needs when their hands stay up and they watch long: each then is beside
// other callers. Made before callers beside others took part in their loops
// over pieces (32 such threads on fifteen CPUs then took 1.05 times as long
// as when a whole call ran on a hand, and 1.02 with this). Since then it
// decides only how long a caller watches a loop it handed, whether the hand
// of a call handed whole stays up after it, and, on a pool of under four
// CPUs, whose hands have no room to stay up beside others, whether a loop's
// hand does; without it, 32 kept threads of sorts or medians over 65,536
// nodes, and 32 fresh threads of filtered sums, took the same time on
// fifteen CPUs and on three, within the spread of one build's runs.
constexpr auto kOthersLately = std::chrono::milliseconds(1);

// One of our threads. The scheduler starts none of its own (its cap stays at
// one thread for good): its own starts follow demand changes that land out of
// order, and so could go past any cap. Ours sit in the pool's arena, where
// every slot is reserved for such threads, waiting on `stay`, and take the
// work callers spawn there. Each park is a round: the worker leaves the
// arena, notes the round it saw (`out`), and waits until it is released; a
// worker still leaving an earlier round's park takes the new one at once.
struct Worker {
  scheduler::Pending stay{0};
  std::atomic<bool> armed{false};  // `stay` is held for a park to let go
  std::atomic<std::uint64_t> out{0};
  std::atomic<int> ready{0};  // 1: in service; -1: could not start its work
};

// A thread of ours that runs the split loops of threads the pool did not
// make, one loop at a time, in the arena. Its own records in the scheduler are
// made at its start; a caller then waits for it with the lock released or
// held, so the loop never needs the lock. One idle for `kHandIdleEnd` ends.
struct Hand {
  // A caller gives, the hand takes and then ends with kRan or kNotRun; a
  // caller that did the work beside takes a loop back not yet taken (kIdle).
  enum State : int { kIdle, kGiven, kTaken, kRan, kNotRun };
  std::atomic<int> state{kIdle};
  std::atomic<int> ready{0};  // 1: in service; -1: stays, never used; -2: ended
  // Whether the hand, or its caller, sleeps on `state`: the other wakes it.
  std::atomic<bool> hand_sleeps{false};
  std::atomic<bool> caller_sleeps{false};
  void (*run)(void*) = nullptr;
  void* job = nullptr;
  // How long it looks for its next loop once it has run one, past its first
  // looks: a millisecond after a loop of a caller alone on the pool or beside
  // few others, a short while after a lone caller's call handed whole; after
  // a call handed whole beside other callers, or a loop beside many, it
  // sleeps.
  enum Stay : int { kSleeps, kStaysUp, kStaysUpAfterWhole };
  std::atomic<int> stay{kSleeps};
};

inline void pause_briefly() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at `word` until `done(value)` holds, `looks` times at most, giving
// the CPU up between rounds of `kWatchLooks`; the last value seen.
template <class Done>
int watch_for(const std::atomic<int>& word, Done done, int looks = kWatchLooks) noexcept {
  int value = word.load(std::memory_order_acquire);
  for (int i = 0; i < looks && !done(value); ++i) {
    if (i > 0 && i % kWatchLooks == 0) std::this_thread::yield();
    pause_briefly();
    value = word.load(std::memory_order_acquire);
  }
  return value;
}

// A slot of the arena: its queue of tasks not yet tried, ready, or lost.
enum SlotState : unsigned char { kUntried, kReady, kLost };

struct Pool {
  std::mutex lock;
  std::unique_ptr<global_control> cap;  // the scheduler's own threads: none, for good
  tbb::task_arena* arena = nullptr;     // never destroyed, as the pool
  std::unique_ptr<std::atomic<SlotState>[]> slots;  // each written only by the thread in it
  int slot_count = 0;
  int wanted = 0;                       // set before `opening`
  std::vector<std::unique_ptr<Worker>> workers;
  bool settled = false;              // every worker started, or one could not be: no more attempts
  std::atomic<bool> opening{false};  // held closed and not settled: open_pool has work to do
  std::atomic<int> started{0};       // the workers, read without the lock
  // The hands made, those of them free (the last used last), and the caller
  // that gave one back last, and when, under their own lock.
  std::mutex hands_lock;
  int hand_count = 0;
  Hand* free_hands[kCallerSlots] = {};
  int free_count = 0;
  const ThreadRecord* last_caller = nullptr;
  std::chrono::steady_clock::time_point last_given_back{};
  std::atomic<std::uint64_t> round{0};     // the last park
  std::atomic<std::uint64_t> released{0};  // the last park let go
  // Threads with pool work under way; threads that wait until there is none
  // (a fork), while new work waits for them; a fork among them.
  std::atomic<int> busy{0};
  std::atomic<int> quiet{0};
  std::atomic<bool> forking{false};
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: its threads may outlive static destruction
  return *p;
}

// Read once, at import: the library's controls are static objects of its
// own, which the process's exit destroys while a daemon thread may still be
// inside a call that makes a hand.
std::size_t stack_size() {
  static const std::size_t size = global_control::active_value(global_control::thread_stack_size);
  return size;
}

std::size_t worker_size() { return stack_size() + kStartRoom; }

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

// The warm-up's pattern, made once and never deleted. The engine's compile
// does not survive a refusal, nor the growth of its matcher's tables, which
// every worker's warm-up shares: both run on a reserve (one class takes a
// few KiB), and the warm-ups' matches then find every state made.
const re2::RE2& any_character() {
  static const re2::RE2* const any = [] {
    RefusalReserve reserve(std::size_t{1} << 20);
    auto* made = new re2::RE2(".");
    (void)re2::RE2::PartialMatch("a", *made);
    return made;
  }();
  return *any;
}

// Makes the thread's record (and with it the exception handling's own block,
// which a refused allocation needs) and what work touches first while there
// is room, so that a failure meets us here and not inside a task.
bool warm_up() noexcept {
  try {
    (void)thread_record();
    HashSet<int> table;
    table.insert(1);
    (void)re2::RE2::PartialMatch("a", any_character());
    return true;
  } catch (...) {
    return false;
  }
}

// Whether the calling thread's slot in the pool's arena can queue tasks. The
// scheduler makes a slot's queue at its first task, and a refusal there is
// not one a loop survives: the loop's count of tasks under way keeps the one
// that was never queued, and waits for good, and the slot may be left
// unusable. So the slot's first task is one of ours, queued on entry, where a
// refusal only marks the slot lost: work in it then stays on its thread.
bool slot_ready(Pool& p) noexcept {
  const int index = tbb::this_task_arena::current_thread_index();
  if (index < 0 || index >= p.slot_count) return false;
  std::atomic<SlotState>& slot = p.slots[static_cast<std::size_t>(index)];
  const SlotState state = slot.load(std::memory_order_acquire);
  if (state != kUntried) return state == kReady;
  bool ready = false;
  try {
    // Isolated: the wait runs no other caller's task, which may wait for
    // something this thread holds.
    tbb::this_task_arena::isolate([] { scheduler::queue_nothing(); });
    ready = true;
  } catch (...) {
  }
  slot.store(ready ? kReady : kLost, std::memory_order_release);
  return ready;
}

// Where a thread of ours stays when the scheduler's set-up of its records was
// refused: they may be left half made, and the library's cleanup at the
// thread's end must never meet them. Only its stack stays taken.
[[noreturn]] void stay_for_good() noexcept {
  static std::atomic<bool> never{false};
  for (;;) never.wait(false);
}

// Out of the arena: waits until the park of `round` is let go.
void sit_out(Pool& p, Worker& w, std::uint64_t round) {
  w.out.store(round, std::memory_order_seq_cst);
  for (auto r = p.released.load(); r < round; r = p.released.load()) p.released.wait(r);
}

// In the arena until a park lets `stay` go; false when the worker's slot
// there is lost, where it must take no task (a task it takes queues more).
bool serve(Pool& p, Worker& w, std::uint64_t round) {
  w.stay.reserve();
  w.armed.store(true, std::memory_order_seq_cst);
  if (p.round.load(std::memory_order_seq_cst) != round) {
    // A park began meanwhile: it lets `stay` go, or we do.
    if (w.armed.exchange(false, std::memory_order_seq_cst)) w.stay.release();
    return true;
  }
  tbb::task_group_context context;
  bool ready = false;
  p.arena->execute([&] {
    if ((ready = slot_ready(p))) scheduler::wait_taking_tasks(w.stay, context);
  });
  return ready;
}

void* work(void* arg) {
  Pool& p = pool();
  Worker& w = *static_cast<Worker*>(arg);
  if (!warm_up()) {
    w.ready.store(-1);
    w.ready.notify_all();
    return nullptr;
  }
  find_thread_record()->in_arena = true;  // every task it takes is in the arena
  bool first = true;
  try {
    for (;;) {
      const std::uint64_t round = p.round.load(std::memory_order_seq_cst);
      if (p.released.load() < round) {
        sit_out(p, w, round);
        continue;
      }
      if (first) {
        // Enters the arena once before it is counted, where the scheduler
        // makes its own records of the thread.
        bool ready = false;
        try {
          ready = p.arena->execute([&] { return slot_ready(p); });
        } catch (...) {
          w.ready.store(-1);
          w.ready.notify_all();
          stay_for_good();
        }
        if (!ready) break;
        first = false;
        w.ready.store(1);
        w.ready.notify_all();
      }
      if (!serve(p, w, round)) break;
    }
  } catch (...) {
  }
  // The scheduler refused the thread its records, or its slot is lost: it
  // ends, never counted if it was not yet, never waited for by a park if it
  // was.
  w.out.store(UINT64_MAX);
  if (first) {
    w.ready.store(-1);
    w.ready.notify_all();
  }
  return nullptr;
}

// Waits, as a free hand, until a caller gives it a loop: true then, false
// once it has sat idle for `kHandIdleEnd`.
bool given(Hand& h) noexcept {
  auto is_given = [](int state) { return state == Hand::kGiven; };
  const int stay = h.stay.load(std::memory_order_relaxed);
  if (stay == Hand::kStaysUpAfterWhole) std::this_thread::yield();
  int state = watch_for(h.state, is_given);
  if (is_given(state)) return true;
  if (stay != Hand::kSleeps) {
    const auto until =
        std::chrono::steady_clock::now() + (stay == Hand::kStaysUp ? kHandStaysUp : kHandStaysUpAfterWhole);
    do {
      state = watch_for(h.state, is_given, 4 * kWatchLooks);
      if (is_given(state)) return true;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
  }
  const auto idle_end = std::chrono::steady_clock::now() + kHandIdleEnd;
  for (;;) {
    h.hand_sleeps.store(true, std::memory_order_seq_cst);
    state = h.state.load(std::memory_order_seq_cst);
    if (!is_given(state)) {
      const auto left = idle_end - std::chrono::steady_clock::now();
      if (left > left.zero()) futex::sleep_while(h.state, state, left);
      state = h.state.load(std::memory_order_acquire);
    }
    h.hand_sleeps.store(false, std::memory_order_relaxed);
    if (is_given(state)) return true;
    if (std::chrono::steady_clock::now() >= idle_end) return false;
  }
}

// Whether the idle hand `h` ends: it does while no caller has taken it, and
// leaves the free hands and its slot among them.
bool hand_ends(Pool& p, Hand& h) noexcept {
  std::lock_guard guard(p.hands_lock);
  Hand** const end = p.free_hands + p.free_count;
  Hand** const at = std::find(p.free_hands, end, &h);
  if (at == end) return false;  // taken meanwhile: its loop comes
  std::copy(at + 1, end, at);
  --p.free_count;
  --p.hand_count;
  return true;
}

// A hand's service: the scheduler's records of it made on a first entry,
// then one caller's loop after another, each in the arena, until it has sat
// idle a while. It ends out of the arena, where the scheduler's cleanup at
// the thread's end finds its records whole.
void* serve_callers(void* arg) {
  Pool& p = pool();
  Hand& h = *static_cast<Hand*>(arg);
  // Stands in for its caller, who waits: no thread of the pool's width.
  ::pthread_setname_np(::pthread_self(), "rozodudo hand");
  if (!warm_up()) {
    h.ready.store(-2);  // ends before any call into the scheduler
    h.ready.notify_all();
    return nullptr;
  }
  find_thread_record()->in_arena = true;  // everything it runs is in the arena
  try {
    p.arena->execute([] {});
  } catch (...) {
    h.ready.store(-1);
    h.ready.notify_all();
    stay_for_good();
  }
  h.ready.store(1);
  h.ready.notify_all();
  for (;;) {
    if (!given(h)) {
      if (hand_ends(p, h)) break;
      continue;
    }
    int state = Hand::kGiven;
    if (!h.state.compare_exchange_strong(state, Hand::kTaken, std::memory_order_acq_rel)) continue;  // taken back
    int ended = Hand::kNotRun;
    try {
      p.arena->execute([&] {
        ended = Hand::kRan;
        if (slot_ready(p)) return h.run(h.job);
        loops::StayOnThisThread here;
        h.run(h.job);
      });
    } catch (...) {
    }
    h.state.store(ended, std::memory_order_seq_cst);
    if (h.caller_sleeps.load(std::memory_order_seq_cst)) futex::wake_all(h.state);
  }
  delete &h;  // no caller holds it, nor can take it
  return nullptr;
}

// Makes a hand; null when its thread could not be made or start. One that
// could not start is never used, and counts among the slots for good.
Hand* make_hand(Pool& p) noexcept {
  if (!reservable(worker_size())) return nullptr;
  auto* h = new (std::nothrow) Hand;
  if (h == nullptr) return nullptr;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    delete h;
    return nullptr;
  }
  ::pthread_attr_setstacksize(&attributes, stack_size());
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool made = ::pthread_create(&thread, &attributes, serve_callers, h) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!made) {
    delete h;
    return nullptr;
  }
  for (int ready = h->ready.load(); ready == 0; ready = h->ready.load()) h->ready.wait(0);
  // Not deleted here: its thread may still read it. One that stays takes its
  // slot for good.
  const int ready = h->ready.load();
  if (ready == -2) return nullptr;
  ++p.hand_count;
  return ready > 0 ? h : nullptr;
}

// A free hand, or a new one; `alone` tells whether it is the only one in use
// and no other caller used one lately, `roomy` whether the hands in use leave
// room on the CPUs for it to stay up (`kRoomPerHand`).
Hand* take_hand(Pool& p, bool& alone, bool& roomy) noexcept {
  std::lock_guard guard(p.hands_lock);
  Hand* h = nullptr;
  if (p.free_count > 0) {
    h = p.free_hands[--p.free_count];
  } else if (p.hand_count < kCallerSlots) {
    h = make_hand(p);
  }
  alone = h != nullptr && p.hand_count - p.free_count == 1 &&
          (p.last_caller == find_thread_record() ||
           std::chrono::steady_clock::now() - p.last_given_back >= kOthersLately);
  roomy = kRoomPerHand * (p.hand_count - p.free_count) <= p.wanted + 1;
  return h;
}

void give_back(Pool& p, Hand* h) noexcept {
  std::lock_guard guard(p.hands_lock);
  p.free_hands[p.free_count++] = h;
  p.last_caller = find_thread_record();
  p.last_given_back = std::chrono::steady_clock::now();
}

// Every started worker out of the arena, until `release`; false when one did
// not come.
bool park(Pool& p) {
  const std::uint64_t round = p.round.fetch_add(1, std::memory_order_seq_cst) + 1;
  for (auto& w : p.workers)
    if (w->armed.exchange(false, std::memory_order_seq_cst)) w->stay.release();
  const auto until = std::chrono::steady_clock::now() + kComingUp;
  for (auto& w : p.workers) {
    while (w->out.load(std::memory_order_seq_cst) < round) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

void release(Pool& p) {
  p.released.store(p.round.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  p.released.notify_all();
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

// Before a fork: no work under way, no opening, every worker out of the arena.
void before_fork() noexcept {
  Pool& p = pool();
  p.forking.store(true);
  hush(p);
  const ThreadRecord* record = find_thread_record();
  const int own = record != nullptr && record->work_depth > 0 ? 1 : 0;
  for (int busy = p.busy.load(); busy != own; busy = p.busy.load()) p.busy.wait(busy);
  p.lock.lock();
  p.hands_lock.lock();
  if (p.workers.empty()) return;
  try {
    park(p);
  } catch (...) {
  }
}

void after_fork_in_parent() noexcept {
  Pool& p = pool();
  p.forking.store(false);
  unhush(p);
  release(p);
  p.hands_lock.unlock();
  p.lock.unlock();
}

void after_fork_in_child() noexcept {
  Pool& p = pool();
  p.released.store(p.round.load());
  if (!p.workers.empty()) {
    // The workers' threads were not copied: the child's loops run on its
    // calling thread.
    for (auto& w : p.workers) (void)w.release();  // never touched again
    p.workers.clear();
    p.started.store(0, std::memory_order_relaxed);
    p.settled = true;
    p.opening.store(false, std::memory_order_release);
  }
  // Nor were the hands': the child makes its own.
  p.hand_count = 0;
  p.free_count = 0;
  p.last_caller = nullptr;
  p.last_given_back = {};
  p.hands_lock.unlock();
  p.lock.unlock();
  const ThreadRecord* record = find_thread_record();
  p.busy.store(record != nullptr && record->work_depth > 0 ? 1 : 0);
  p.quiet.store(0);
  p.forking.store(false);
}

// Starts one worker; false when its thread could not be made or could not
// start its work.
bool start_worker(Pool& p) {
  auto w = std::make_unique<Worker>();
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, stack_size());
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool made = ::pthread_create(&thread, &attributes, work, w.get()) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!made) return false;
  for (int ready = w->ready.load(); ready == 0; ready = w->ready.load()) w->ready.wait(0);
  if (w->ready.load() < 0) {
    (void)w.release();  // its thread may still be reading it
    return false;
  }
  p.workers.push_back(std::move(w));
  return true;
}

// Starts workers up to `usable`, with the pool's lock held.
void open_locked(Pool& p, int usable) noexcept {
  if (p.settled) return;
  int started = static_cast<int>(p.workers.size());
  if (usable <= started) return;
  const int target = std::min(usable, workers_the_room_allows(started));
  bool failed = target <= started;
  try {
    while (!failed && started < target) {
      failed = !reservable(worker_size()) || !start_worker(p);
      if (!failed) ++started;
    }
  } catch (...) {
    failed = true;
  }
  p.started.store(started, std::memory_order_release);
  p.settled = failed || started == p.wanted;
  if (p.settled) p.opening.store(false, std::memory_order_release);
}

}  // namespace

void hold_pool_closed() {
  Pool& p = pool();
  static const bool forks_wait = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)forks_wait;
  (void)stack_size();
  std::lock_guard guard(p.lock);
  if (p.cap || p.settled) return;
  p.wanted = static_cast<int>(global_control::active_value(global_control::max_allowed_parallelism)) - 1;
  p.settled = p.wanted <= 0;
  if (p.settled) return;
  p.workers.reserve(static_cast<std::size_t>(p.wanted));
  p.cap = std::make_unique<global_control>(global_control::max_allowed_parallelism, 1);
  const int slots = p.wanted + kCallerSlots;
  p.slots = std::make_unique<std::atomic<SlotState>[]>(static_cast<std::size_t>(slots));
  p.slot_count = slots;
  p.arena = new tbb::task_arena(slots, static_cast<unsigned>(slots));
  p.arena->initialize();
  p.opening.store(true, std::memory_order_release);
}

void open_pool(std::size_t elements) noexcept {
  Pool& p = pool();
  if (!p.opening.load(std::memory_order_acquire)) return;
  const std::size_t threads = elements / kElementsPerThread;
  if (threads < 2) return;
  const int usable = static_cast<int>(std::min<std::size_t>(threads - 1, static_cast<std::size_t>(p.wanted)));
  if (usable <= p.started.load(std::memory_order_acquire)) return;
  // Out of its own pool work meanwhile, so that a fork never waits on it.
  const int depth = pause_pool_work();
  {
    std::lock_guard guard(p.lock);
    open_locked(p, usable);
  }
  resume_pool_work(depth);
}

bool in_pool_arena() noexcept {
  const ThreadRecord* record = find_thread_record();
  return record != nullptr && record->in_arena;
}

bool run_on_hand(void (*run)(void*), void* job, void (*beside)(void*), bool whole) noexcept {
  Pool& p = pool();
  // No worker (a child forked with workers has none): nothing to share with.
  if (p.arena == nullptr || p.started.load(std::memory_order_acquire) == 0) return false;
  bool lone = false, roomy = false;
  Hand* h = take_hand(p, lone, roomy);
  if (h == nullptr) return false;
  // A caller takes part in its loop over pieces beside other callers too:
  // waiting, it paid its hand's wake-up and then its own at every loop, and
  // a loop that stops at its first piece (a fold whose pieces do not merge)
  // was all trip. Three callers on three CPUs took 1.4 to 1.6 times as long
  // as callers that entered the arena themselves.
  h->run = run;
  h->job = job;
  const bool more_loops_soon = lone && !whole;
  const Hand::Stay stay = whole ? (lone ? Hand::kStaysUpAfterWhole : Hand::kSleeps)
                                : (lone || roomy ? Hand::kStaysUp : Hand::kSleeps);
  h->stay.store(stay, std::memory_order_relaxed);
  h->state.store(Hand::kGiven, std::memory_order_seq_cst);
  if (h->hand_sleeps.load(std::memory_order_seq_cst)) futex::wake_all(h->state);
  int state = Hand::kGiven;
  if (beside != nullptr) {
    beside(job);
    // Done beside before the hand came: it never comes.
    if (h->state.compare_exchange_strong(state, Hand::kIdle, std::memory_order_acq_rel)) {
      give_back(p, h);
      return true;
    }
  }
  auto ran = [](int state) { return state == Hand::kRan || state == Hand::kNotRun; };
  // Beside, every piece is taken: the others are ending their last ones.
  state = watch_for(h->state, ran, beside != nullptr || more_loops_soon ? kTailLooks : kWatchLooks);
  while (!ran(state)) {
    h->caller_sleeps.store(true, std::memory_order_seq_cst);
    state = h->state.load(std::memory_order_seq_cst);
    if (!ran(state)) futex::sleep_while(h->state, state);
    h->caller_sleeps.store(false, std::memory_order_relaxed);
    state = h->state.load(std::memory_order_acquire);
  }
  h->state.store(Hand::kIdle, std::memory_order_relaxed);
  give_back(p, h);
  // What the hand did not run, the caller did beside.
  return beside != nullptr || state == Hand::kRan;
}

int pool_workers() noexcept { return pool().started.load(std::memory_order_acquire); }

int pool_concurrency() noexcept {
  const loops::Place place = loops::place();
  if (place == loops::Place::Here) return 1;
  Pool& p = pool();
  // A split loop runs on a hand, beside the workers.
  if (place == loops::Place::Hand) return p.started.load(std::memory_order_acquire) + 1;
  const int here = tbb::this_task_arena::max_concurrency();
  return p.arena == nullptr ? here : std::min(here, p.started.load(std::memory_order_acquire) + 1);
}

// Work counts in the thread's record. A thread that has none and cannot make
// one leaves its work uncounted, and its end too (its depth stays 0).
void begin_pool_work() noexcept {
  ThreadRecord* record = make_thread_record();
  if (record != nullptr && record->work_depth++ == 0) enter(pool());
}

void end_pool_work() noexcept {
  ThreadRecord* record = find_thread_record();
  if (record != nullptr && record->work_depth > 0 && --record->work_depth == 0) leave(pool());
}

int pause_pool_work() noexcept {
  ThreadRecord* record = find_thread_record();
  const int depth = record != nullptr ? record->work_depth : 0;
  if (depth > 0) {
    record->work_depth = 0;
    leave(pool());
  }
  return depth;
}

void resume_pool_work(int depth) noexcept {
  if (depth == 0) return;  // else the record that gave it is there
  enter(pool());
  find_thread_record()->work_depth = depth;
}

}  // namespace rozodudo
