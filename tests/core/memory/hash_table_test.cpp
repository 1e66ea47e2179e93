// The hash tables under refused allocations: every allocation of an insert at
// every growth point (after erasures too), of a copy, a reserve and an insert
// by a lane key that copies its text is refused in turn. Each refusal leaves
// the table as it was (same elements, same capacity); then the call gets
// through. A table left half-grown would be freed wrongly at its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/hash_table.hpp"
#include "failing_allocations.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/element/text_store.hpp"

namespace rozodudo::testing {
namespace {

using Texts = HashMap<std::string, std::string>;
using Numbers = HashSet<std::int64_t>;

// Long enough that a copy allocates.
std::string text_of(std::int64_t i) { return "a text too long to sit inline, number " + std::to_string(i); }

template <class Table>
void add(Table& table, std::int64_t i) {
  if constexpr (std::is_same_v<Table, Texts>) {
    table.emplace(text_of(i), text_of(-i));
  } else {
    table.insert(i);
  }
}
template <class Table>
bool holds(const Table& table, std::int64_t i) {
  if constexpr (std::is_same_v<Table, Texts>) {
    auto it = table.find(text_of(i));
    return it != table.end() && it->second == text_of(-i);
  } else {
    return table.contains(i);
  }
}

// Elements 0..n-1, every third of the first `erased` erased after.
template <class Table>
Table made(std::int64_t n, std::int64_t erased, std::vector<std::int64_t>& kept) {
  Table table;
  for (std::int64_t i = 0; i < n; ++i) add(table, i);
  kept.clear();
  for (std::int64_t i = 0; i < n; ++i) {
    if (i < erased && i % 3 == 0) {
      if constexpr (std::is_same_v<Table, Texts>) {
        table.erase(text_of(i));
      } else {
        table.erase(i);
      }
    } else {
      kept.push_back(i);
    }
  }
  return table;
}

template <class Table>
void expect_holds_exactly(const Table& table, const std::vector<std::int64_t>& kept) {
  ASSERT_EQ(table.size(), kept.size());
  for (std::int64_t i : kept) ASSERT_TRUE(holds(table, i)) << i;
  std::size_t walked = 0;
  for (auto it = table.begin(); it != table.end(); ++it) ++walked;
  ASSERT_EQ(walked, kept.size());
}

template <class Table>
class RefusedAllocations : public ::testing::Test {};
using Tables = ::testing::Types<Texts, Numbers>;
TYPED_TEST_SUITE(RefusedAllocations, Tables);

// Sizes around every capacity up to 255, with no erasure, with erasures of a
// third of the table and of nearly all of it.
TYPED_TEST(RefusedAllocations, InsertLeavesTheTableAsItWasOrDone) {
  std::vector<std::int64_t> kept;
  for (std::int64_t n = 0; n <= 230; ++n) {
    for (std::int64_t erased : {std::int64_t{0}, n / 2, n}) {
      TypeParam table = made<TypeParam>(n, erased, kept);
      const std::size_t capacity = table.capacity();
      fail_each_allocation([&] { add(table, 1000); },
                           [&] {
                             ASSERT_EQ(table.capacity(), capacity);
                             expect_holds_exactly(table, kept);
                           });
      kept.push_back(1000);
      expect_holds_exactly(table, kept);
    }
  }
}

TYPED_TEST(RefusedAllocations, CopyAndAssignmentLeaveBothAsTheyWere) {
  std::vector<std::int64_t> kept;
  for (std::int64_t n : {0, 1, 7, 8, 15, 28, 29, 100}) {
    const TypeParam table = made<TypeParam>(n, n / 2, kept);
    fail_each_allocation([&] { TypeParam copy(table); expect_holds_exactly(copy, kept); },
                         [&] { expect_holds_exactly(table, kept); });
    TypeParam target = made<TypeParam>(5, 0, kept);
    std::vector<std::int64_t> target_kept = kept;
    made<TypeParam>(n, n / 2, kept);
    fail_each_allocation([&] { target = table; }, [&] { expect_holds_exactly(target, target_kept); });
    expect_holds_exactly(target, kept);
  }
}

TYPED_TEST(RefusedAllocations, ReserveLeavesTheTableAsItWasOrRoomy) {
  std::vector<std::int64_t> kept;
  for (std::int64_t n : {0, 1, 7, 14, 15, 50}) {
    TypeParam table = made<TypeParam>(n, n, kept);
    const std::size_t capacity = table.capacity();
    fail_each_allocation([&] { table.reserve(static_cast<std::size_t>(n) + 40); },
                         [&] {
                           ASSERT_EQ(table.capacity(), capacity);
                           expect_holds_exactly(table, kept);
                         });
    const std::size_t reserved = table.capacity();
    for (std::int64_t i = 0; i < 40; ++i) add(table, 2000 + i);
    EXPECT_EQ(table.capacity(), reserved);
  }
}

// Abseil's own growth, kept: the same capacities at the same sizes.
TEST(HashTable, GrowsAsAbseilDoes) {
  Numbers ours;
  absl::flat_hash_set<std::int64_t> theirs;
  for (std::int64_t i = 0; i < 5000; ++i) {
    ours.insert(i);
    theirs.insert(i);
    ASSERT_EQ(ours.capacity(), theirs.capacity()) << i;
  }
}

// The key of a made text is copied into the table's store before the table
// takes the slot.
TEST(LaneKeysRefused, InsertByAMadeTextLeavesTheSetAsItWas) {
  using namespace rozodudo::query;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(text_of(i));
  LaneKeySet set;
  TextStore store;
  for (int i = 0; i < 200; ++i) {
    const std::size_t size = set.size();
    const std::size_t capacity = set.capacity();
    const auto unchanged = [&] {
      ASSERT_EQ(set.size(), size);
      ASSERT_EQ(set.capacity(), capacity);
      for (int j = 0; j < i; ++j) ASSERT_TRUE(set.contains(BatchTextProbe{texts[j]})) << j;
    };
    fail_each_allocation([&] { EXPECT_TRUE(insert_key(set, BatchTextProbe{texts[i]}, store)); }, unchanged);
    EXPECT_FALSE(insert_key(set, BatchTextProbe{texts[i]}, store));
  }
  EXPECT_EQ(set.size(), 200u);
}

}  // namespace
}  // namespace rozodudo::testing
