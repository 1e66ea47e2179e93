/*
 * Checks how edge addresses translate to and from edge indices, which pair an epoch's tag with an
 * offset into that epoch. Adding a batch of edges appends an epoch with its first address and
 * count, and lookups in either direction go through that list. The state tests cover the
 * translation with removals and gaps, while the list tests cover tag drawing, searching, and
 * copies that share a buffer until their appends part. One further test covers the version stamps
 * of new states.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/quorvel/state/edge_epochs.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::make_state;

TEST(EdgeEpochs, BatchesGetEpochsAndIndicesTranslateBothWays) {
  GraphState s = make_state({.nodes = {{"a"}, {"b"}}});
  EXPECT_TRUE(s.edge_epochs.empty());
  add_edges(s, {{"a", "b"}, {"b", "a"}, {"a", "a"}});
  add_edges(s, {{"a", "b"}, {"b", "b"}});

  ASSERT_EQ(s.edge_epochs.size(), 2u);
  const EdgeEpoch t = s.edge_epochs[0];
  const EdgeEpoch u = s.edge_epochs[1];
  EXPECT_EQ(t.first_address.value, 0u);
  EXPECT_EQ(t.edge_count, 3u);
  EXPECT_EQ(u.first_address.value, 3u);
  EXPECT_EQ(u.edge_count, 2u);
  EXPECT_NE(t.tag, u.tag);

  // The position in this list is the expected address: the first batch holds addresses 0 to 2, the
  // second 3 and 4, so address 3 is offset 0 of the second epoch.
  const std::vector<EdgeIndex> indices{{t.tag, 0}, {t.tag, 1}, {t.tag, 2}, {u.tag, 0}, {u.tag, 1}};
  for (std::uint32_t a = 0; a < 5; ++a) {
    EXPECT_EQ(*edge_index_of(s, EdgeAddress{a}), indices[a]);
    EXPECT_EQ(edge_address(s, indices[a])->value, a);
  }

  // A removal leaves a hole. Address 1 resolves in neither direction, while address 2 keeps offset
  // 2, so indices already handed out stay valid.
  remove_edge(s, EdgeAddress{1});
  EXPECT_FALSE(edge_address(s, {t.tag, 1}).has_value());
  EXPECT_FALSE(edge_index_of(s, EdgeAddress{1}).has_value());
  for (std::uint32_t a : {0u, 2u, 3u, 4u}) EXPECT_EQ(edge_address(s, indices[a])->value, a);
}

TEST(EdgeEpochs, IndicesOutsideEveryEpochResolveToNone) {
  GraphState s = make_state({.nodes = {{"a"}}});
  // Moving the next address by hand makes gaps: the epochs cover 10 to 11 and 20, leaving 0 to 9
  // and 12 to 19 outside both.
  s.next_edge_address.value = 10;
  add_edges(s, {{"a", "a"}, {"a", "a"}});
  s.next_edge_address.value = 20;
  add_edges(s, {{"a", "a"}});
  const std::uint64_t tag = s.edge_epochs[0].tag;

  EXPECT_FALSE(edge_address(s, {tag, 2}).has_value());       // offset equal to the count
  EXPECT_FALSE(edge_address(s, {tag ^ 1, 0}).has_value());   // a tag no epoch bears
  EXPECT_FALSE(edge_index_of(s, EdgeAddress{9}).has_value());   // below every epoch
  EXPECT_FALSE(edge_index_of(s, EdgeAddress{12}).has_value());  // the gap after an epoch
  EXPECT_TRUE(edge_index_of(s, EdgeAddress{20}).has_value());
  EXPECT_FALSE(edge_exists(s, {tag, 5}));
  EXPECT_TRUE(edge_exists(s, {tag, 1}));
}

TEST(VersionStamps, EveryNewStateTakesTheNextValue) {
  const GraphState first = empty_state();
  const GraphState second = empty_state();
  // Holds only if nothing takes a stamp in between, so keep other state-making calls out of this
  // test.
  EXPECT_EQ(second.version, first.version + 1);
  const GraphState copy = second;  // a copy is equal, stamp included, until stamped anew
  EXPECT_EQ(copy.version, second.version);
  EXPECT_EQ(take_version_stamp(), second.version + 1);
}

TEST(EdgeEpochs, ADrawnTagThatIsTakenIsDrawnAgain) {
  EdgeEpochs list;
  list.push_back(EdgeEpoch{7, EdgeAddress{0}, 1});
  // Tag 7 is in the list already, so the first two draws are rejected and the third, 9, is used.
  // The count of 3 below shows that drawing stops there.
  std::vector<std::uint64_t> draws{7, 7, 9};
  std::size_t next = 0;
  const EdgeEpoch epoch = new_epoch(list, EdgeAddress{1}, 2, [&] { return draws[next++]; });
  EXPECT_EQ(epoch, (EdgeEpoch{9, EdgeAddress{1}, 2}));
  EXPECT_EQ(next, 3u);
}

TEST(EdgeEpochs, AppendsShareTheBufferAndAForkCopies) {
  EdgeEpochs base;
  for (std::uint64_t i = 0; i < 100; ++i) base.push_back(EdgeEpoch{i + 1, EdgeAddress{std::uint32_t(i)}, 1});

  EdgeEpochs tip = base;
  tip.push_back(EdgeEpoch{1000, EdgeAddress{100}, 1});
  // Both copies start from the same 100 entries and write entry 100, so the second append must not
  // overwrite the first, nor may either show in base.
  EdgeEpochs fork = base;
  fork.push_back(EdgeEpoch{2000, EdgeAddress{100}, 3});

  EXPECT_EQ(base.size(), 100u);
  EXPECT_EQ(base.find_tag(1000), nullptr);
  EXPECT_EQ(tip[100].tag, 1000u);
  EXPECT_EQ(fork[100].tag, 2000u);
  EXPECT_EQ(fork.find_tag(1000), nullptr);
  EXPECT_EQ(tip.find_tag(2000), nullptr);
  EXPECT_EQ(fork.find_tag(2000)->edge_count, 3u);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(tip[i], base[i]);
    EXPECT_EQ(fork[i], base[i]);
  }
  EXPECT_EQ(EdgeEpochs::from_list(fork.to_vector()), fork);
}

// Copies of one list appended to from several threads at once: one of them
// extends the shared buffer, the others fork; every list keeps only its own.
TEST(EdgeEpochs, ConcurrentAppendsToCopiesStaySeparate) {
  EdgeEpochs base;
  for (std::uint32_t i = 0; i < 100; ++i) base.push_back(EdgeEpoch{i + 1, EdgeAddress{i}, 1});
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint32_t kAppends = 2000;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<EdgeEpochs> results(kThreads);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      EdgeEpochs mine = base;
      // The shift binds tighter than the bar: the upper half of a tag is the thread's number plus
      // one, the lower half the append. Tags thus differ across threads and from base's 1 to 100.
      for (std::uint32_t i = 0; i < kAppends; ++i)
        mine.push_back(EdgeEpoch{(t + 1) << 32 | i, EdgeAddress{100 + i}, 1});
      results[t] = std::move(mine);
    });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(base.size(), 100u);
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), 100u + kAppends);
    for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(results[t][i], base[i]);
    for (std::uint32_t i = 0; i < kAppends; ++i) {
      ASSERT_EQ(results[t][100 + i].tag, (t + 1) << 32 | i);
      // Compares pointers, so the lookup must return this list's own element and not an equal one
      // elsewhere.
      ASSERT_EQ(results[t].find_tag((t + 1) << 32 | i), &results[t][100 + i]);
    }
    // Looks for the first tag of the next thread, wrapping from the last to thread 0, which must
    // not have leaked into this list.
    EXPECT_EQ(results[t].find_tag(((t + 1) % kThreads + 1) << 32), nullptr);
  }
}

TEST(EdgeEpochs, BinarySearchFindsTheEpochStartingAtOrBefore) {
  // The search goes by first address alone and ignores the count: 99 finds tag 2, though that
  // epoch covers only 3 and 4. Callers must check the range themselves.
  EdgeEpochs list = EdgeEpochs::from_list(std::vector<EdgeEpoch>{
      {1, EdgeAddress{0}, 3}, {2, EdgeAddress{3}, 2}, {3, EdgeAddress{100}, 1}});
  EXPECT_EQ(list.last_starting_at_or_before(2)->tag, 1u);
  EXPECT_EQ(list.last_starting_at_or_before(3)->tag, 2u);
  EXPECT_EQ(list.last_starting_at_or_before(99)->tag, 2u);
  EXPECT_EQ(list.last_starting_at_or_before(0xFFFFFFFE)->tag, 3u);
  EXPECT_EQ(EdgeEpochs().last_starting_at_or_before(0), nullptr);
}

}  // namespace
}  // namespace rozodudo
