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

}  // namespace
}  // namespace rozodudo::query::testing
