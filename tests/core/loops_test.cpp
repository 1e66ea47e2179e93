#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "core/loops.hpp"

namespace rozodudo {
namespace {

// A hand runs a loop over pieces through the worker library. Where the
// library's loop runs none of them (here under a cancelled context, as when it
// cannot make its first task), the hand still takes every piece left, once,
// its caller's block too.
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

// Each taker works through its own block of pieces first, so that the same
// thread gets the same pieces at every loop, then through the others' blocks
// in turn.
TEST(SharedPiecesTest, ATakerWorksThroughItsOwnBlockFirstThenTheOthersInTurn) {
  std::vector<std::size_t> order;
  auto body = [&](std::size_t k) { order.push_back(k); };
  // Ten pieces in four blocks: [0, 3), [3, 6), [6, 8), [8, 10).
  loops::detail::SharedPieces<decltype(body)> loop{body, 10, 4};
  loop.take_pieces(2);
  EXPECT_EQ(order, (std::vector<std::size_t>{6, 7, 8, 9, 0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(loop.all_taken());
}

// Takers at once, as many as the blocks, fewer, or more (past the most
// blocks, and more blocks than pieces): every piece runs once.
TEST(SharedPiecesTest, EveryPieceRunsOnceWhateverTheTakers) {
  struct Case {
    std::size_t count, blocks, threads;
  };
  for (const Case c : {Case{1000, 4, 4}, Case{1000, 4, 2}, Case{3, 8, 8}, Case{500, 40, 6}, Case{77, 15, 15}}) {
    std::vector<std::atomic<int>> runs(c.count);
    auto body = [&](std::size_t k) { runs[k].fetch_add(1, std::memory_order_relaxed); };
    loops::detail::SharedPieces<decltype(body)> loop{body, c.count, c.blocks};
    std::vector<std::thread> takers;
    for (std::size_t t = 0; t < c.threads; ++t) takers.emplace_back([&loop, t] { loop.take_pieces(t); });
    for (auto& t : takers) t.join();
    for (std::size_t k = 0; k < c.count; ++k)
      ASSERT_EQ(runs[k].load(), 1) << "piece " << k << " of " << c.count << ", blocks " << c.blocks;
  }
}

// A piece that throws stops the takers; its failure is the one kept.
TEST(SharedPiecesTest, AFailingPieceStopsTheTakersAndIsKept) {
  std::atomic<int> ran{0};
  auto body = [&](std::size_t k) {
    ran.fetch_add(1);
    if (k == 4) throw std::runtime_error("piece 4");
  };
  loops::detail::SharedPieces<decltype(body)> loop{body, 100, 3};
  loop.take_pieces(0);
  EXPECT_EQ(ran.load(), 5);  // 0 to 4, in its own block, then none
  ASSERT_TRUE(loop.error);
  try {
    std::rethrow_exception(loop.error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "piece 4");
  }
}

}  // namespace
}  // namespace rozodudo
