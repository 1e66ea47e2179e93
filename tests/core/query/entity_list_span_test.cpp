// A span narrowed to some entities against the same addresses counted into a
// set: its leaves ascending and each once, their words holding exactly the
// listed addresses, the entities in the order given, and the address range of
// its leaves, whichever way the list was read (ascending, dense or sparse out
// of order, repeated, empty).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "query/graph/entity_list_span.hpp"

namespace rozodudo::query::testing {
namespace {

struct NarrowCase {
  std::string name;
  std::vector<std::uint32_t> addresses;
};

class EntityListSpanTest : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(EntityListSpanTest, HoldsTheListedAddressesInTheirLeaves) {
  const std::vector<std::uint32_t>& addresses = GetParam().addresses;
  const EntityListSpan narrowed(EntityKind::Edge, addresses);
  const ChunkSpan& span = narrowed.span();
  EXPECT_EQ(span.kind, EntityKind::Edge);
  ASSERT_NE(span.entities, nullptr);  // an empty list still narrows to nothing
  ASSERT_EQ(span.entity_count, addresses.size());
  EXPECT_TRUE(std::equal(addresses.begin(), addresses.end(), span.entities));

  const std::set<std::uint32_t> expected(addresses.begin(), addresses.end());
  std::set<std::uint32_t> held;
  for (std::size_t k = 0; k < span.count; ++k) {
    if (k) {
      EXPECT_LT(span.chunks[k - 1], span.chunks[k]);
    }
    EXPECT_FALSE(presence_is_empty(span.presence[k]));
    for (std::uint32_t slot = 0; slot < 256; ++slot)
      if ((span.presence[k].words[slot >> 6] >> (slot & 63)) & 1) held.insert((span.chunks[k] << 8) | slot);
  }
  EXPECT_EQ(held, expected);
  if (expected.empty()) {
    EXPECT_EQ(span.count, 0u);
  } else {
    EXPECT_EQ(span.first_address, *expected.begin() & ~255u);
    EXPECT_EQ(span.end_address, (*expected.rbegin() & ~255u) + 256);
  }
}

std::vector<std::uint32_t> spread(std::uint32_t count, std::uint32_t step, std::uint32_t start = 0) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(start + (i * step) % (count * step));
  return out;
}

std::vector<std::uint32_t> descending(std::vector<std::uint32_t> list) {
  std::reverse(list.begin(), list.end());
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, EntityListSpanTest,
    ::testing::Values(NarrowCase{"Empty", {}}, NarrowCase{"One", {70'000}},
                      NarrowCase{"AscendingInOneLeaf", {3, 4, 63, 64, 255}},
                      NarrowCase{"AscendingOverLeaves", spread(600, 3)},
                      NarrowCase{"DenseOutOfOrder", descending(spread(600, 3))},
                      NarrowCase{"SparseOutOfOrder", {900'000, 12, 500'000, 256, 255}},
                      NarrowCase{"Repeated", {7, 7, 300, 7, 300}}),
    [](const ::testing::TestParamInfo<NarrowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::query::testing
