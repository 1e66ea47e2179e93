#pragma once
// The few calls into the worker library's scheduler that its public interface
// cannot make while keeping our rules on refusals, each behind one of ours:
// only this file names the library's inner namespaces. CMakeLists.txt compiles
// every one of them at configure time, so that a release of the library that
// lacks one stops the configure, not the build.
#include <cstdint>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace rozodudo::scheduler {

// A count of work under way that a thread waits on while it takes tasks
// (`wait_taking_tasks`), held and let go by any thread without an allocation.
// The public waits (a task_group's, an arena's execute) count only the tasks
// they allocate themselves, and end when those are done: none stays until
// another thread lets it go.
class Pending {
 public:
  explicit Pending(std::uint32_t count) noexcept : count_(count) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void reserve() noexcept { count_.reserve(); }
  void release() noexcept { count_.release(); }

 private:
  friend void wait_taking_tasks(Pending& pending, tbb::task_group_context& context);
  tbb::detail::d1::wait_context count_;
};

// Takes tasks of the thread's arena, as the thread's isolation lets it, until
// `pending` comes down to none.
inline void wait_taking_tasks(Pending& pending, tbb::task_group_context& context) {
  tbb::detail::d1::wait(pending.count_, context);
}

// Queues a task that does nothing in the calling thread's slot of its arena,
// then takes it back. The scheduler makes a slot's queue at its first task:
// the task is on the stack, so that making the queue is the one thing that can
// fail, and throws before anything waits for the task. The public spawn (a
// task_group's run) allocates its task and counts it before queuing it: a
// refused queue would leave the count waiting for good.
inline void queue_nothing() {
  struct Nothing : tbb::detail::d1::task {
    explicit Nothing(Pending& done) : done(done) {}
    task* execute(tbb::detail::d1::execution_data&) override { return done_now(); }
    task* cancel(tbb::detail::d1::execution_data&) override { return done_now(); }
    task* done_now() {
      done.release();
      return nullptr;
    }
    Pending& done;
  };
  Pending done{1};
  tbb::task_group_context context;
  Nothing first(done);
  tbb::detail::d1::spawn(first, context);
  wait_taking_tasks(done, context);
}

// Runs `step` isolated under `tag`: while it waits, its thread takes only
// tasks spawned under the same tag. Every call with one tag shares one
// isolation, so that a step's helpers take its work; the public isolate gives
// each call one of its own.
template <class F>
void isolated(const void* tag, F& step) {
  auto run = [&] {
    step();
    return true;  // the delegate's result, which the isolation ignores
  };
  tbb::detail::d1::delegated_function<decltype(run)> delegate(run);
  tbb::detail::r1::isolate_within_arena(delegate, reinterpret_cast<std::intptr_t>(tag));
}

}  // namespace rozodudo::scheduler
