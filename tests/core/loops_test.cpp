#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "core/loops.hpp"

namespace rozodudo {
namespace {

// A hand runs a loop over pieces through the worker library. Where the
// library's loop runs none of them (here under a cancelled context, as when it
// cannot make its first task) and no caller works beside, the hand still
// takes every piece, once.
TEST(SharedPiecesTest, AHandWhoseLibraryLoopRunsNothingTakesEveryPiece) {
  constexpr std::size_t kCount = 37;
  std::vector<std::atomic<int>> runs(kCount);
  auto body = [&](std::size_t k) { runs[k].fetch_add(1); };
  using Loop = loops::detail::SharedPieces<decltype(body)>;
  Loop loop{body, kCount};
  // One element: the outer loop runs its body on this thread, with nothing
  // to wait for on another.
  tbb::task_group_context context;
  tbb::parallel_for(
      0, 1,
      [&](int) {
        context.cancel_group_execution();
        Loop::on_hand(&loop);
      },
      context);
  for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  EXPECT_FALSE(loop.error);
}

}  // namespace
}  // namespace rozodudo
