#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/once.hpp"

namespace rozodudo {
namespace {

// Both ways of calling a flag: callers that wait, and callers that take part
// in the step's work on the pool.
struct Way {
  const char* name;
  bool on_pool;
};
const Way kWays[] = {{"waiting", false}, {"on_pool", true}};

class OnceFlagTest : public ::testing::TestWithParam<Way> {
 protected:
  template <class F>
  void call(OnceFlag& flag, F&& step) {
    if (GetParam().on_pool) flag.call_on_pool(step);
    else flag.call(step);
  }
};

// Callers at once: one runs the step, and each returns only once it ran.
TEST_P(OnceFlagTest, CallersAtOnceRunTheStepOnce) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::atomic<bool> ran{false};
  std::atomic<int> early{0};
  tbb::parallel_for(0, 256, [&](int) {
    call(flag, [&] {
      runs.fetch_add(1);
      for (int i = 0; i < 100; ++i) std::this_thread::yield();
      ran.store(true);
    });
    if (!ran.load()) early.fetch_add(1);
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(early.load(), 0);
  EXPECT_TRUE(flag.done());
}

// A step that throws leaves the flag open: its caller meets the exception,
// the next caller runs the step again.
TEST_P(OnceFlagTest, AStepThatThrowsIsRunAgainByTheNextCall) {
  OnceFlag flag;
  int runs = 0;
  EXPECT_THROW(call(flag, [&] {
                 ++runs;
                 throw std::bad_alloc();
               }),
               std::bad_alloc);
  EXPECT_FALSE(flag.done());
  call(flag, [&] { ++runs; });
  call(flag, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flag.done());
}

// Callers at once while the first runs fail in turn: each failure hands the
// step to a waiting caller, and every caller ends, with the answer or with
// its own step's exception.
TEST_P(OnceFlagTest, FailuresHandTheStepOnToWaitingCallers) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::atomic<int> failed{0};
  tbb::parallel_for(0, 64, [&](int) {
    try {
      call(flag, [&] {
        if (runs.fetch_add(1) < 3) throw std::runtime_error("refused");
      });
    } catch (const std::runtime_error&) {
      failed.fetch_add(1);
    }
  });
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(failed.load(), 3);
  EXPECT_TRUE(flag.done());
}

INSTANTIATE_TEST_SUITE_P(Ways, OnceFlagTest, ::testing::ValuesIn(kWays),
                         [](const auto& info) { return info.param.name; });

// While a step on the pool waits for its own work, its thread takes no other
// task: one that called the flag there would wait for the step it is inside.
// The step's first half waits until a worker took the second, which then runs
// a while; a task queued meanwhile from outside is the caller's to take if it
// is not isolated.
TEST(OnceFlag, AStepOnThePoolTakesNoOtherTaskWhileItWaits) {
  static thread_local bool in_step = false;
  OnceFlag flag;
  std::atomic<bool> second{false};
  std::atomic<bool> taken{false};
  std::atomic<int> inside{-1};
  tbb::task_arena arena(2);
  std::thread queuer([&] {
    while (!second.load()) std::this_thread::yield();
    arena.enqueue([&] {
      inside.store(in_step ? 1 : 0);
      taken.store(true);
    });
  });
  arena.execute([&] {
    flag.call_on_pool([&] {
      in_step = true;
      tbb::parallel_for(
          0, 2,
          [&](int half) {
            if (half == 0) {
              while (!second.load()) std::this_thread::yield();
              return;
            }
            second.store(true);
            for (int i = 0; i < 20000 && !taken.load(); ++i) std::this_thread::yield();
          },
          tbb::simple_partitioner());
      in_step = false;
    });
  });
  queuer.join();
  while (!taken.load()) std::this_thread::yield();
  EXPECT_EQ(inside.load(), 0);
}

}  // namespace
}  // namespace rozodudo
