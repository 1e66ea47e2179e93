// Large columns freed are kept for later columns of about their size only.
#include <gtest/gtest.h>

#include "query/element/fresh_cells.hpp"

namespace rozodudo::query::testing {
namespace {

TEST(FreshCells, LargeColumnsAreKeptForColumnsOfAboutTheirSize) {
  std::vector<double> big(1'300'000, 1.5);
  const double* at = big.data();
  keep_column(big);
  EXPECT_EQ(big.capacity(), 0u);
  std::vector<double> far_smaller;
  size_fresh(far_smaller, 600'000);
  EXPECT_NE(far_smaller.data(), at);
  std::vector<double> close;
  size_fresh(close, 1'234'567);
  EXPECT_EQ(close.data(), at);
  EXPECT_EQ(close.size(), 1'234'567u);
  std::vector<double> small(1'000);
  keep_column(small);
  EXPECT_EQ(small.capacity(), 1'000u);
}

TEST(FreshCells, MiddlingColumnsAreKeptToo) {
  std::vector<std::uint32_t> middling(70'001, 7);
  const std::uint32_t* at = middling.data();
  keep_column(middling);
  EXPECT_EQ(middling.capacity(), 0u);
  std::vector<std::uint32_t> again;
  size_fresh(again, 70'000);
  EXPECT_EQ(again.data(), at);

  // Keeping middling columns only leaves a large one to its owner.
  keep(again, Kept::Middling);
  EXPECT_EQ(again.capacity(), 0u);
  std::vector<std::uint32_t> large(1'500'001);
  keep(large, Kept::Middling);
  EXPECT_EQ(large.size(), 1'500'001u);
}

// A column pushed step by step keeps its cells as it moves into a kept room,
// and a room reserved ahead is a kept one, left empty.
TEST(FreshCells, GrowingAndReservingTakeKeptColumns) {
  auto grow = [](std::int64_t times) {
    std::vector<std::int64_t> grown;
    for (std::int64_t i = 0; i < 90'000; ++i) {
      grow_fresh(grown, grown.size() + 1);
      grown.push_back(i * times);
    }
    return grown;
  };
  std::vector<std::int64_t> first = grow(2);
  const std::int64_t* first_at = first.data();
  keep_column(first);
  // The same steps again end in the room the first growth left.
  const std::vector<std::int64_t> grown = grow(3);
  EXPECT_EQ(grown.data(), first_at);
  ASSERT_EQ(grown.size(), 90'000u);
  for (std::int64_t i = 0; i < 90'000; ++i) ASSERT_EQ(grown[static_cast<std::size_t>(i)], i * 3);

  std::vector<std::int64_t> more(110'001);
  const std::int64_t* more_at = more.data();
  keep_column(more);
  std::vector<std::int64_t> reserved(3);
  reserved.clear();
  reserve_fresh(reserved, 110'000);
  EXPECT_EQ(reserved.data(), more_at);
  EXPECT_TRUE(reserved.empty());
  EXPECT_GE(reserved.capacity(), 110'000u);
}

TEST(FreshCells, ARoomIsKeptForTheNextOfItsSize) {
  struct Item {
    std::uint64_t key;
    std::uint32_t ordinal;
  };
  const Item* first;
  {
    KeptRoom<Item> room(2 * 123'457);
    first = room.data();
    room.data()[2 * 123'457 - 1] = {5, 6};
  }
  KeptRoom<Item> next(2 * 123'456);
  EXPECT_EQ(next.data(), first);
}

}  // namespace
}  // namespace rozodudo::query::testing
