#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include <tbb/task_group.h>

#include "core/loops.hpp"

namespace rozodudo {
namespace {

// A hand runs a loop over pieces through the worker library. Where the
// library's loop runs none of them (here under a cancelled group, as when it
// cannot make its first task) and no caller works beside, the hand still
// takes every piece, once.
TEST(SharedPiecesTest, AHandWhoseLibraryLoopRunsNothingTakesEveryPiece) {
  constexpr std::size_t kCount = 37;
  std::vector<std::atomic<int>> runs(kCount);
  auto body = [&](std::size_t k) { runs[k].fetch_add(1); };
  using Loop = loops::detail::SharedPieces<decltype(body)>;
  Loop loop{body, kCount};
  tbb::task_group group;
  group.run([&] {
    group.cancel();
    Loop::on_hand(&loop);
  });
  group.wait();
  for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(runs[k].load(), 1) << k;
  EXPECT_FALSE(loop.error);
}

}  // namespace
}  // namespace rozodudo
