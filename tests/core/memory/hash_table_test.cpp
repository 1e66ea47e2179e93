// The hash tables under refused allocations: every allocation of an insert at
// every growth point (after erasures too), of a copy, a reserve, a rehash and
// an insert by a lane key that copies its text is refused in turn. Each refusal
// leaves the table as it was (same elements, same capacity); then the call gets
// through. A table left half-grown would be freed wrongly at its end. Counts
// no block could serve are refused the same way, their sizes never wrapped
// round. Growth places the elements without comparing them, and the tables
// answer as the standard library's map does under any mix of inserts and
// erasures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash_table.hpp"
#include "failing_allocations.hpp"
#include "query/dynamic/lane_keys.hpp"
#include "query/element/text_store.hpp"

namespace rozodudo::testing {
namespace {

// Keys and values that allocate when copied, and plain words.
using Texts = HashMap<std::string, std::string>;
using Numbers = HashSet<std::int64_t>;
using Words = HashSet<std::string>;
using Labels = HashMap<std::int64_t, std::string>;

// Long enough that a copy allocates.
std::string text_of(std::int64_t i) { return "a text too long to sit inline, number " + std::to_string(i); }

template <class Table>
constexpr bool kIsMap = !std::is_void_v<typename Table::mapped_type>;

template <class Table>
auto key_of(std::int64_t i) {
  if constexpr (std::is_same_v<typename Table::key_type, std::string>) {
    return text_of(i);
  } else {
    return i;
  }
}

template <class Table>
void add(Table& table, std::int64_t i) {
  if constexpr (kIsMap<Table>) {
    table.emplace(key_of<Table>(i), text_of(-i));
  } else {
    table.insert(key_of<Table>(i));
  }
}
template <class Table>
bool holds(const Table& table, std::int64_t i) {
  auto it = table.find(key_of<Table>(i));
  if constexpr (kIsMap<Table>) {
    return it != table.end() && it->second == text_of(-i);
  } else {
    return it != table.end();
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
      table.erase(key_of<Table>(i));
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
using Tables = ::testing::Types<Texts, Numbers, Words, Labels>;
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

TYPED_TEST(RefusedAllocations, RehashLeavesTheTableAsItWasOrRebuilt) {
  std::vector<std::int64_t> kept;
  for (std::int64_t n : {0, 1, 7, 20, 100}) {
    for (std::size_t slots : {std::size_t{0}, std::size_t{300}}) {
      TypeParam table = made<TypeParam>(n, n / 2, kept);
      const std::size_t capacity = table.capacity();
      fail_each_allocation([&] { table.rehash(slots); },
                           [&] {
                             ASSERT_EQ(table.capacity(), capacity);
                             expect_holds_exactly(table, kept);
                           });
      expect_holds_exactly(table, kept);
      EXPECT_GE(table.capacity(), slots);
    }
  }
}

// Counts no table could hold, for elements of one byte, of eight, of a map
// and over-aligned (their blocks come from the aligned operator new). Each
// throws std::bad_alloc and leaves a table as it was, still working. The block
// of max_size() elements is asked for in full (a size wrapped round would be a
// small block, written past); none is asked for past it, nor where the slots
// round past the largest power of two.
struct alignas(64) Wide {
  Wide(std::int64_t v) : value(v) {}  // implicit, as the helpers above make keys of numbers
  friend bool operator==(const Wide&, const Wide&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Wide& wide) {
    return H::combine(std::move(h), wide.value);
  }
  std::int64_t value;
};

template <class Table>
class HugeRequests : public ::testing::Test {};
using HugeTables = ::testing::Types<HashSet<std::uint8_t>, HashSet<std::uint64_t>, Labels, HashSet<Wide>>;
TYPED_TEST_SUITE(HugeRequests, HugeTables);

enum class Request { kReserve, kRehash, kBuckets };
struct HugeCase {
  const char* name;
  Request request;
  std::size_t (*count)(std::size_t max_size);
  bool asks;  // whether the allocator is asked for the block
};
constexpr std::size_t kAllOnes = std::numeric_limits<std::size_t>::max();
constexpr HugeCase kHugeCases[] = {
    {"reserve(max_size())", Request::kReserve, [](std::size_t most) { return most; }, true},
    {"reserve(max_size() + 1)", Request::kReserve, [](std::size_t most) { return most + 1; }, false},
    {"reserve(SIZE_MAX)", Request::kReserve, [](std::size_t) { return kAllOnes; }, false},
    {"rehash(max_size())", Request::kRehash, [](std::size_t most) { return most; }, true},
    {"rehash(SIZE_MAX / 2 + 2)", Request::kRehash, [](std::size_t) { return kAllOnes / 2 + 2; }, false},
    {"rehash(SIZE_MAX)", Request::kRehash, [](std::size_t) { return kAllOnes; }, false},
    {"buckets(max_size())", Request::kBuckets, [](std::size_t most) { return most; }, true},
    {"buckets(SIZE_MAX / 2 + 2)", Request::kBuckets, [](std::size_t) { return kAllOnes / 2 + 2; }, false},
    {"buckets(SIZE_MAX)", Request::kBuckets, [](std::size_t) { return kAllOnes; }, false},
};

TYPED_TEST(HugeRequests, ThrowBadAllocAndLeaveTheTableAsItWas) {
  using Table = TypeParam;
  constexpr std::size_t kSlotAndCtrl = sizeof(typename Table::value_type) + 1;
  for (const HugeCase& c : kHugeCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> kept;
    Table table = made<Table>(40, 40, kept);
    const std::size_t capacity = table.capacity();
    const std::size_t most = table.max_size();
    const std::size_t count = c.count(most);
    // The first allocation is refused: a real one this large could not be had
    // anyway, and the sanitizer's allocator would log its refusal.
    bool threw = false;
    fail_allocation(1);
    try {
      switch (c.request) {
        case Request::kReserve: table.reserve(count); break;
        case Request::kRehash: table.rehash(count); break;
        case Request::kBuckets: table = Table(count); break;
      }
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool asked = allocation_failed();
    const std::size_t bytes = refused_bytes();
    stop_failing_allocations();
    EXPECT_TRUE(threw);
    EXPECT_EQ(asked, c.asks);
    if (asked) {
      EXPECT_GT(bytes, most * kSlotAndCtrl);
      EXPECT_LE(bytes, static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()));
    }
    ASSERT_EQ(table.capacity(), capacity);
    expect_holds_exactly(table, kept);
    for (std::int64_t i = 100; i < 140; ++i) {
      add(table, i);
      kept.push_back(i);
    }
    table.erase(key_of<Table>(100));
    kept.erase(std::find(kept.begin(), kept.end(), 100));
    expect_holds_exactly(table, kept);
  }
}

// Growth moves each element to its slot without comparing it to the others:
// the grown table holds them all, each found again.
std::size_t compares = 0;
struct CountedEq {
  bool operator()(std::int64_t a, std::int64_t b) const {
    ++compares;
    return a == b;
  }
};
template <class Table>
void expect_growth_compares_nothing() {
  Table table;
  for (std::int64_t i = 0; i < 5000; ++i) add(table, i);
  compares = 0;
  table.reserve(20000);
  EXPECT_EQ(compares, 0u);
  std::vector<std::int64_t> kept;
  for (std::int64_t i = 0; i < 5000; ++i) kept.push_back(i);
  expect_holds_exactly(table, kept);
}
TEST(HashTable, GrowthComparesNoElements) {
  expect_growth_compares_nothing<HashSet<std::int64_t, absl::Hash<std::int64_t>, CountedEq>>();
  expect_growth_compares_nothing<HashMap<std::int64_t, std::string, absl::Hash<std::int64_t>, CountedEq>>();
}

// A growth allocates once, its block, before it moves anything.
TEST(HashTable, GrowthAllocatesOnlyTheBlockMadeForIt) {
  Numbers numbers;
  for (std::int64_t i = 0; i < 3000; ++i) {
    const std::size_t capacity = numbers.capacity();
    const std::size_t needed = fail_each_allocation([&] { numbers.insert(i); }, [] {});
    ASSERT_EQ(needed, numbers.capacity() == capacity ? 0u : 1u) << i;
  }
  std::vector<std::int64_t> kept;
  Labels labels = made<Labels>(100, 0, kept);
  EXPECT_EQ(fail_each_allocation([&] { labels.reserve(5000); }, [] {}), 1u);
  expect_holds_exactly(labels, kept);
}

// Erasures leave tombstones; a table whose size stays put through any number
// of inserts and erasures of new keys reclaims them instead of growing.
TEST(HashTable, TombstonesAreReclaimed) {
  for (std::int64_t size : {3, 14, 100, 1000}) {
    Numbers numbers;
    for (std::int64_t i = 0; i < size; ++i) numbers.insert(i);
    const std::size_t capacity = numbers.capacity();
    for (std::int64_t i = size; i < size + 50000; ++i) {
      numbers.insert(i);
      numbers.erase(i - size);
    }
    EXPECT_LE(numbers.capacity(), 2 * capacity + 1) << size;
    std::vector<std::int64_t> kept;
    for (std::int64_t i = 50000; i < size + 50000; ++i) kept.push_back(i);
    expect_holds_exactly(numbers, kept);
  }
}

// Text tables find a view of a text without a copy of it, and the reverse.
TEST(HashTable, TextTablesFindViewsAndTexts) {
  HashMap<std::string, int> texts;
  texts.emplace(text_of(1), 1);
  EXPECT_EQ(texts.find(std::string_view(text_of(1)))->second, 1);
  EXPECT_FALSE(texts.contains(std::string_view("absent")));
  const std::string kept = text_of(2);
  HashSet<std::string_view> views;
  views.insert(kept);
  EXPECT_TRUE(views.contains(text_of(2)));
  EXPECT_EQ(views.count(text_of(3)), 0u);
}

// Random inserts, lookups and erasures against the standard library's map:
// few keys (a small table, churned), many (growth), erasures outweighing
// inserts (tombstones everywhere), and erasures while iterating.
struct ReferenceCase {
  const char* name;
  std::int64_t keys;
  int inserts;  // weights of the operations, out of 10; the rest look up
  int erasures;
  int operations;
};
class AgainstReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(AgainstReference, AnswersAsTheStandardMap) {
  const ReferenceCase c = GetParam();
  std::mt19937_64 random(static_cast<std::uint64_t>(c.keys) * 31 + static_cast<std::uint64_t>(c.erasures));
  Labels table;
  std::unordered_map<std::int64_t, std::string> reference;
  for (int op = 0; op < c.operations; ++op) {
    const std::int64_t key = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(c.keys));
    const int what = static_cast<int>(random() % 10);
    if (what < c.inserts) {
      const std::string value = text_of(op);
      const bool inserted = table.try_emplace(key, value).second;
      ASSERT_EQ(inserted, reference.try_emplace(key, value).second) << op;
    } else if (what < c.inserts + c.erasures) {
      ASSERT_EQ(table.erase(key), reference.erase(key)) << op;
    } else {
      const auto it = table.find(key);
      const auto expected = reference.find(key);
      ASSERT_EQ(it == table.end(), expected == reference.end()) << op;
      if (it != table.end()) {
        ASSERT_EQ(it->second, expected->second) << op;
      }
    }
    ASSERT_EQ(table.size(), reference.size());
  }
  std::size_t walked = 0;
  for (const auto& [key, value] : table) {
    ++walked;
    ASSERT_EQ(reference.at(key), value);
  }
  ASSERT_EQ(walked, reference.size());
  // Odd keys erased during a walk: the walk meets every element once.
  walked = 0;
  for (auto it = table.begin(); it != table.end();) {
    ++walked;
    if (it->first % 2 != 0) {
      reference.erase(it->first);
      table.erase(it++);
    } else {
      ++it;
    }
  }
  ASSERT_EQ(table.size(), reference.size());
  for (const auto& [key, value] : reference) ASSERT_EQ(table.at(key), value);
  const Labels copy = table;
  EXPECT_TRUE(copy == table);
}

INSTANTIATE_TEST_SUITE_P(
    HashTable, AgainstReference,
    ::testing::Values(ReferenceCase{"few_keys", 12, 5, 4, 20000}, ReferenceCase{"growing", 50000, 8, 1, 60000},
                      ReferenceCase{"churned", 3000, 4, 5, 100000}, ReferenceCase{"one_group", 15, 6, 3, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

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
