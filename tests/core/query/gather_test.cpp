// Gathered targets against the same adjacency walked source by source into one
// set: the same targets in the same order whether walked on one thread, in
// pieces on the pool or in rounds, over repeated sources, self loops, parallel
// edges, a node whose entries spill out of its leaf, and nodes with no edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "query/graph/gather.hpp"
#include "query/graph/walks.hpp"

namespace rozodudo::query::testing {
namespace {

constexpr std::int64_t kNodes = 720;
constexpr std::int64_t kLinked = 700;  // the last nodes have no edges
constexpr std::int64_t kHub = 300;

GraphState gathered_state() {
  rozodudo::testing::StateRows rows;
  for (std::int64_t i = 0; i < kNodes; ++i) rows.nodes.push_back(rozodudo::testing::NodeRow{NodeIndex(i)});
  auto edge = [&](std::int64_t s, std::int64_t t) {
    rows.edges.push_back(rozodudo::testing::EdgeRow{NodeIndex(s), NodeIndex(t)});
  };
  for (std::int64_t i = 0; i < kLinked; ++i) {
    edge(i, (i + 1) % kLinked);
    edge(i, i * 37 % kLinked);
    if (i % 4 == 0) edge(i, (i + 1) % kLinked);
    if (i % 9 == 0) edge(i, i);
  }
  // Far more entries than a leaf keeps inline, some of them repeated.
  for (std::int64_t i = 0; i < 200; ++i) {
    edge(kHub, i * 3 % kLinked);
    edge(i * 5 % kLinked, kHub);
  }
  return rozodudo::testing::make_state(rows);
}

struct Sources {
  const char* name;
  std::vector<std::uint32_t> (*make)();
};

const Sources kSources[] = {
    {"few", [] { return std::vector<std::uint32_t>{5, kHub, 5, 9, 0, 710}; }},
    {"ascending",
     [] {
       std::vector<std::uint32_t> all;
       for (std::uint32_t i = 0; i < kNodes; ++i) all.push_back(i);
       return all;
     }},
    {"scattered_twice",
     [] {
       std::vector<std::uint32_t> all;
       for (std::uint32_t i = 0; i < 2 * kNodes; ++i) all.push_back(i * 211 % kNodes);
       return all;
     }},
};

const GatherLimits kLimits[] = {{std::size_t{1} << 30, std::size_t{1} << 30}, {64, std::size_t{1} << 16}, {3, 50}, {1, 1}};

struct Case {
  std::size_t sources;
  std::size_t limits;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(kSources[info.param.sources].name) + "_limits" + std::to_string(info.param.limits);
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (std::size_t s = 0; s < std::size(kSources); ++s)
    for (std::size_t l = 0; l < std::size(kLimits); ++l) cases.push_back(Case{s, l});
  return cases;
}

class GatherTest : public ::testing::TestWithParam<Case> {};

TEST_P(GatherTest, PiecesGiveWhatOneWalkSourceBySourceGives) {
  static const GraphState state = gathered_state();
  const Case& c = GetParam();
  const std::vector<std::uint32_t> sources = kSources[c.sources].make();
  for (std::uint64_t d = 0; d < 3; ++d) {
    for (bool edges : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "direction " << d << (edges ? " edges" : " neighbours"));
      const WalkDirection direction = walk_direction(d);
      auto target = [edges](const AdjacencyEntry& e) { return edges ? e.edge_address : e.neighbor_address; };

      OrderedAddressSet expected;
      AdjacencyWalk one(state);
      for (std::uint32_t s : sources)
        one.for_each(s, direction, [&](const AdjacencyEntry& e) { expected.insert(target(e)); });
      const std::vector<std::uint32_t> want = std::move(expected).finish();
      ASSERT_FALSE(want.empty());

      const std::vector<std::uint32_t> got = gather_targets(
          sources,
          [&] {
            return [walk = AdjacencyWalk(state), direction, target](const std::uint32_t* from, std::size_t n,
                                                                    auto&& sink) mutable {
              walk.for_each_of(from, n, direction, [&](const AdjacencyEntry& e) { sink(target(e)); });
            };
          },
          kLimits[c.limits]);
      EXPECT_EQ(got, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GatherTest, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace rozodudo::query::testing

namespace rozodudo::query {
namespace {

// A list of sources keeps the first place of each, in order, by bits or by a
// table for addresses far above its length; one without repeats is itself.
TEST(FirstPlacesTest, KeepsTheFirstPlaceOfEachSource) {
  const std::vector<std::vector<std::uint32_t>> lists = {
      {}, {4}, {4, 4}, {1, 2, 3}, {9, 1, 9, 1, 9}, {3, 1u << 30, 3, 5, 1u << 30, 0}, {1u << 30, 7, 1u << 31},
      // Rising but for a repeat at either end, or a fall with no repeat.
      {1, 2, 3, 3}, {1, 1, 2, 3}, {1, 2, 5, 4}, {0, 1u << 31, 4294967295u}};
  for (const auto& list : lists) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t a : list)
      if (std::find(expected.begin(), expected.end(), a) == expected.end()) expected.push_back(a);
    std::vector<std::uint32_t> kept;
    const std::span<const std::uint32_t> got = first_places(list, kept);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), expected);
    if (expected.size() == list.size()) {
      EXPECT_EQ(got.data(), list.data());
    }
  }
}

// One element's run keeps the first of each address, in order, whichever way
// its length sends it (pair by pair, the bit filter, the sort), with one
// deduplicator reused from run to run.
TEST(RunDedupTest, KeepsTheFirstOfEachAddressInOrder) {
  std::vector<std::vector<std::uint32_t>> runs = {
      {}, {4}, {4, 4}, {4, 5}, {9, 1, 9, 1, 9}, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 8, 8, 8, 8, 8, 8, 8},
      {1, 2, 3, 4, 5, 6, 7, 8, 1}, {3, 1 << 20, 3 + 4096, 3, 1 << 20, 7, 7, 0, 0, 12}};
  std::vector<std::uint32_t> many;
  for (std::uint32_t i = 0; i < 300; ++i) many.push_back((i * 37) % 211);
  runs.push_back(many);
  runs.push_back(std::vector<std::uint32_t>(many.begin(), many.begin() + 200));
  RunDedup dedup;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& run : runs) {
      std::vector<std::uint32_t> expected;
      for (std::uint32_t a : run)
        if (std::find(expected.begin(), expected.end(), a) == expected.end()) expected.push_back(a);
      std::vector<std::uint32_t> got = run;
      got.resize(dedup.unique(got.data(), got.size()));
      EXPECT_EQ(got, expected) << "run of " << run.size();
    }
}

}  // namespace
}  // namespace rozodudo::query
