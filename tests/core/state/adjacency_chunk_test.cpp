/*
 * Tests the leaf that stores, for 256 cells, sorted pairs of neighbour and edge addresses. A
 * cell's pairs lie inline in one array shared by the cells and marked off by running offsets,
 * until the cell outgrows 128 pairs and moves to spill chunks of its own. The first tests follow a
 * cell into and out of that state, check what snapshots share, and compare random edits with
 * ordered sets. The later ones check that adding a batch builds the same layout as inserting its
 * pairs singly and leaves the source leaf alone.
 */
#include "core/quorvel/state/adjacency_chunk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <random>
#include <set>
#include <vector>

#include "core/quorvel/state/chunk_tree.hpp"

namespace rozodudo {
namespace {

// Reads the cell through adjacency_entries, which covers inline and spilled pairs alike, so the
// tests can compare contents without knowing where they lie.
std::vector<AdjacencyEntry> cell_entries(const AdjacencyChunk& chunk, Slot cell) {
  std::vector<AdjacencyEntry> out;
  for (const AdjacencyEntry& e : adjacency_entries(chunk, cell)) out.push_back(e);
  return out;
}

// Offsets are running totals: a cell's inline pairs lie between its own offset and the next. There
// are 257 offsets for 256 cells, so cell 255 ends at offsets[256], and a spilled cell has length
// 0.
std::size_t inline_length(const AdjacencyChunk& chunk, Slot cell) {
  return chunk.offsets[cell + 1] - chunk.offsets[cell];
}

// Gives null for a cell that is not spilled. The pointer leads into the chunk's own list, so it
// must not be used after that cell's spill entry is gone.
const SpillEntry* spill_of(const AdjacencyChunk& chunk, Slot cell) {
  for (const SpillEntry& s : chunk.spills)
    if (s.cell_index == cell) return &s;
  return nullptr;
}

// Fills a cell with edges 0..n-1 to neighbour 1.
void fill(AdjacencyChunk& chunk, Slot cell, std::uint32_t n) {
  for (std::uint32_t e = 0; e < n; ++e) ASSERT_TRUE(adjacency_insert(chunk, cell, 1, e));
}

TEST(AdjacencyChunk, PairsAreKeptOnceAndInOrder) {
  AdjacencyChunk chunk;
  EXPECT_TRUE(adjacency_insert(chunk, 4, 9, 5));
  EXPECT_FALSE(adjacency_insert(chunk, 4, 9, 5));
  EXPECT_TRUE(adjacency_insert(chunk, 4, 9, 2));  // parallel edge
  EXPECT_TRUE(adjacency_insert(chunk, 4, 3, 7));
  EXPECT_TRUE(adjacency_insert(chunk, 2, 3, 8));
  // Pairs are sorted by neighbour first and by edge second, so {3, 7} comes before {9, 2} although
  // its edge is higher. The refused repeat of {9, 5} leaves three pairs here and four in the whole
  // leaf.
  EXPECT_EQ(cell_entries(chunk, 4), (std::vector<AdjacencyEntry>{{3, 7}, {9, 2}, {9, 5}}));
  EXPECT_EQ(cell_entries(chunk, 2), (std::vector<AdjacencyEntry>{{3, 8}}));
  EXPECT_EQ(chunk.offsets[256], 4);
  EXPECT_TRUE(cell_entries(chunk, 3).empty());
}

TEST(AdjacencyChunk, TheHundredTwentyNinthEntrySpills) {
  AdjacencyChunk chunk;
  fill(chunk, 10, 128);
  ASSERT_TRUE(adjacency_insert(chunk, 11, 2, 500));
  EXPECT_TRUE(chunk.spills.empty());
  EXPECT_EQ(inline_length(chunk, 10), 128u);
  EXPECT_EQ(chunk.offsets[11], 128);
  EXPECT_EQ(chunk.offsets[12], 129);

  // The 129th pair moves the whole cell out, not just the surplus. The offsets behind it drop by
  // the 128 pairs that left, so offsets[12] goes from 129 to 1 while cell 11 keeps its pair.
  ASSERT_TRUE(adjacency_insert(chunk, 10, 0, 1000));  // sorts first
  const SpillEntry* spill = spill_of(chunk, 10);
  ASSERT_NE(spill, nullptr);
  ASSERT_EQ(spill->chunks.size(), 1u);
  EXPECT_EQ(spill->chunks[0]->entries.size(), 129u);
  EXPECT_EQ(inline_length(chunk, 10), 0u);
  EXPECT_EQ(chunk.offsets[11], 0);
  EXPECT_EQ(chunk.offsets[12], 1);
  EXPECT_EQ(chunk.offsets[256], 1);
  EXPECT_EQ(cell_entries(chunk, 11), (std::vector<AdjacencyEntry>{{2, 500}}));
  const auto entries = cell_entries(chunk, 10);
  ASSERT_EQ(entries.size(), 129u);
  EXPECT_EQ(entries.front(), (AdjacencyEntry{0, 1000}));
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
}

TEST(AdjacencyChunk, AFullSpillChunkSplitsInHalves) {
  AdjacencyChunk chunk;
  // The first spill chunk holds up to 256 pairs. Pair 257 makes it split into halves of 128, and
  // as the highest pair it ends in the upper half, which gives 128 and 129.
  fill(chunk, 0, 257);
  const SpillEntry* spill = spill_of(chunk, 0);
  ASSERT_NE(spill, nullptr);
  ASSERT_EQ(spill->chunks.size(), 2u);
  EXPECT_EQ(spill->chunks[0]->entries.size(), 128u);
  EXPECT_EQ(spill->chunks[1]->entries.size(), 129u);
  const auto entries = cell_entries(chunk, 0);
  ASSERT_EQ(entries.size(), 257u);
  for (std::uint32_t e = 0; e < 257; ++e) EXPECT_EQ(entries[e].edge_address, e);
}

TEST(AdjacencyChunk, ASpilledCellStaysSpilledUntilEmpty) {
  AdjacencyChunk chunk;
  fill(chunk, 5, 200);
  // Three pairs remain, far below the inline limit of 128, and the cell still doesn't move back.
  // Only removing the last pair drops the spill entry, after which the cell starts inline again.
  for (std::uint32_t e = 0; e < 197; ++e) ASSERT_TRUE(adjacency_remove_edge(chunk, 5, e));
  EXPECT_NE(spill_of(chunk, 5), nullptr);
  EXPECT_EQ(cell_entries(chunk, 5).size(), 3u);
  EXPECT_FALSE(adjacency_remove_edge(chunk, 5, 3));  // already gone
  for (std::uint32_t e = 197; e < 200; ++e) ASSERT_TRUE(adjacency_remove_edge(chunk, 5, e));
  EXPECT_EQ(spill_of(chunk, 5), nullptr);
  EXPECT_TRUE(adjacency_is_empty(chunk));

  ASSERT_TRUE(adjacency_insert(chunk, 5, 1, 1));
  EXPECT_TRUE(chunk.spills.empty());
  EXPECT_EQ(inline_length(chunk, 5), 1u);
}

TEST(AdjacencyChunk, RemovalsOfMissingThingsChangeNothing) {
  AdjacencyChunk chunk;
  adjacency_insert(chunk, 1, 2, 3);
  EXPECT_FALSE(adjacency_remove_edge(chunk, 1, 4));
  EXPECT_FALSE(adjacency_remove_edge(chunk, 0, 3));
  EXPECT_EQ(adjacency_remove_cell(chunk, 7), 0u);
  EXPECT_EQ(cell_entries(chunk, 1), (std::vector<AdjacencyEntry>{{2, 3}}));
  EXPECT_EQ(adjacency_remove_cell(chunk, 1), 1u);
  EXPECT_TRUE(adjacency_is_empty(chunk));

  // Clearing a cell returns how many pairs it held, spilled ones included, and its inline
  // neighbour, cell 199, must be left as it was.
  fill(chunk, 200, 300);
  adjacency_insert(chunk, 199, 4, 4);
  EXPECT_EQ(adjacency_remove_cell(chunk, 200), 300u);
  EXPECT_EQ(cell_entries(chunk, 199), (std::vector<AdjacencyEntry>{{4, 4}}));
  EXPECT_TRUE(chunk.spills.empty());
}

TEST(AdjacencyChunk, SnapshotsKeepTheirSpillChunks) {
  ChunkTree<AdjacencyChunk> tree;
  fill(tree.ensure_leaf(0), 9, 300);
  const ChunkTree<AdjacencyChunk> snapshot = tree;

  // Asking for a writable chunk while the snapshot shares the leaf gives the tree its own copy of
  // the leaf, so from here on the two leaves can differ.
  AdjacencyChunk& chunk = *tree.chunk_at_mut(0);
  const SpillEntry& spill = *spill_of(chunk, 9);
  const SpillEntry& old_spill = *spill_of(*snapshot.chunk_at(0), 9);
  // The leaf copy shares every spill chunk.
  EXPECT_EQ(spill.chunks[0].get(), old_spill.chunks[0].get());
  EXPECT_EQ(spill.chunks[1].get(), old_spill.chunks[1].get());

  // The 300 pairs lie in chunks of 128 and 172. Edge 100000 sorts last and makes the second chunk
  // 173, so there is no split, and only the chunk that is written is copied.
  ASSERT_TRUE(adjacency_insert(chunk, 9, 1, 100000));  // lands in the last chunk
  EXPECT_EQ(spill.chunks[0].get(), old_spill.chunks[0].get());
  EXPECT_NE(spill.chunks[1].get(), old_spill.chunks[1].get());
  EXPECT_EQ(cell_entries(*snapshot.chunk_at(0), 9).size(), 300u);
  EXPECT_EQ(cell_entries(chunk, 9).size(), 301u);

  // Edge 0 lies in the first chunk, which was still shared until now. The snapshot must go on
  // listing it as its first pair.
  ASSERT_TRUE(adjacency_remove_edge(chunk, 9, 0));
  EXPECT_NE(spill.chunks[0].get(), old_spill.chunks[0].get());
  EXPECT_EQ(cell_entries(*snapshot.chunk_at(0), 9).front(), (AdjacencyEntry{1, 0}));
}

// Random inserts and removals against ordered sets, heavy cells included.
TEST(AdjacencyChunk, AgreesWithOrderedSets) {
  std::mt19937 rng(5);
  AdjacencyChunk chunk;
  std::map<int, std::set<AdjacencyEntry>> model;
  for (int step = 0; step < 20000; ++step) {
    // A quarter of the steps go to cells 0 to 2, which lets them grow past the inline limit; the
    // others are spread over all 256 cells and mostly stay short.
    const Slot cell = static_cast<Slot>(rng() % 4 == 0 ? rng() % 3 : rng() % 256);
    const std::uint32_t edge = static_cast<std::uint32_t>(rng() % 700);
    const int op = rng() % 10;
    if (op < 7) {
      const AdjacencyEntry e{static_cast<std::uint32_t>(rng() % 50), edge};
      const bool fresh = model[cell].insert(e).second;
      ASSERT_EQ(adjacency_insert(chunk, cell, e.neighbor_address, e.edge_address), fresh);
    } else if (op < 9) {
      auto& set = model[cell];
      // One edge may stand under several neighbours in a cell, and a removal takes out a single
      // pair. The ordered set is searched from the front, so the model drops the one with the
      // lowest neighbour, and the leaf has to do the same.
      auto it = std::find_if(set.begin(), set.end(), [&](const AdjacencyEntry& x) { return x.edge_address == edge; });
      const bool found = it != set.end();
      if (found) set.erase(it);
      ASSERT_EQ(adjacency_remove_edge(chunk, cell, edge), found);
    } else if (cell >= 3 || rng() % 100 == 0) {  // heavy cells 0..2 are cleared rarely
      ASSERT_EQ(adjacency_remove_cell(chunk, cell), model[cell].size());
      model[cell].clear();
    }
  }
  std::size_t inline_total = 0;
  for (int cell = 0; cell < 256; ++cell) {
    const auto& set = model[cell];
    EXPECT_EQ(cell_entries(chunk, static_cast<Slot>(cell)), std::vector<AdjacencyEntry>(set.begin(), set.end()));
    EXPECT_LE(inline_length(chunk, static_cast<Slot>(cell)), 128u);
    inline_total += inline_length(chunk, static_cast<Slot>(cell));
  }
  EXPECT_EQ(chunk.offsets[256], chunk.entries.size());
  // The lengths add up to offsets[256] minus offsets[0], so together with the check above this
  // also pins offsets[0] to 0.
  EXPECT_EQ(inline_total, chunk.entries.size());
  // Without a spilled cell the loop below would check nothing.
  ASSERT_FALSE(chunk.spills.empty());
  for (const SpillEntry& spill : chunk.spills) {
    EXPECT_EQ(inline_length(chunk, spill.cell_index), 0u);
    for (const auto& c : spill.chunks) {
      EXPECT_FALSE(c->entries.empty());
      EXPECT_LE(c->entries.size(), 256u);
    }
  }
}

}  // namespace
}  // namespace rozodudo

namespace rozodudo {
namespace {

// Everything a leaf holds, spill chunk boundaries included.
std::string layout(const AdjacencyChunk& chunk) {
  // Spill chunks are written by their sizes, for example " spill 7: [128] [129]", so two leaves
  // whose cells were split at different places give different texts.
  std::string out;
  for (unsigned cell = 0; cell <= 256; ++cell) out += std::to_string(chunk.offsets[cell]) + ",";
  for (const AdjacencyEntry& e : chunk.entries)
    out.append("(").append(std::to_string(e.neighbor_address)).append(" ").append(std::to_string(e.edge_address)).append(")");
  for (const SpillEntry& s : chunk.spills) {
    out += " spill " + std::to_string(s.cell_index) + ":";
    for (const auto& c : s.chunks) out += " [" + std::to_string(c->entries.size()) + "]";
  }
  return out;
}

struct BatchCase {
  const char* name;
  std::uint32_t existing_in_cell_7;  // pairs already in cell 7 before the batch
  std::uint32_t added_to_cell_7;     // pairs the batch adds there
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const BatchCase& row) { return out << row.name; }

class AdjacencyWith : public ::testing::TestWithParam<BatchCase> {};

// A batch rebuilds the leaf exactly as inserting its pairs one by one would:
// merged inline lists, pairs already present kept once, and cells that reach or
// hold spill chunks split the same way.
TEST_P(AdjacencyWith, EqualsInsertingOneByOne) {
  const BatchCase& row = GetParam();
  std::mt19937 rng(11);
  AdjacencyChunk base;
  // The edge numbers come from separate ranges, starting at 10'000, 20'000, 30'000 and 40'000, so
  // two pairs are equal only where the test repeats one on purpose. The scattered pairs may land
  // in cell 7 as well, which makes the counts of a row a minimum.
  for (std::uint32_t e = 0; e < row.existing_in_cell_7; ++e) adjacency_insert(base, 7, rng() % 50, 10'000 + e);
  for (std::uint32_t e = 0; e < 40; ++e) adjacency_insert(base, static_cast<Slot>(rng() % 256), rng() % 50, 20'000 + e);

  std::vector<AdjacencyAddition> additions;
  for (std::uint32_t e = 0; e < 60; ++e)
    additions.push_back({static_cast<Slot>(rng() % 256), {static_cast<std::uint32_t>(rng() % 50), 30'000 + e}});
  for (std::uint32_t e = 0; e < row.added_to_cell_7; ++e)
    additions.push_back({7, {static_cast<std::uint32_t>(rng() % 50), 40'000 + e}});
  const std::vector<AdjacencyEntry> present = cell_entries(base, 7);
  if (!present.empty()) additions.push_back({7, present[present.size() / 2]});  // already there
  additions.push_back(additions[1]);                                         // given twice

  AdjacencyChunk one_by_one = base;
  // Sorting by cell alone leaves the pairs within a cell in the order given. The single inserts
  // use this same order, since it can affect where spill chunks split.
  std::stable_sort(additions.begin(), additions.end(),
                   [](const AdjacencyAddition& a, const AdjacencyAddition& b) { return a.cell < b.cell; });
  for (const AdjacencyAddition& a : additions)
    adjacency_insert(one_by_one, a.cell, a.entry.neighbor_address, a.entry.edge_address);

  const std::string before = layout(base);
  const AdjacencyChunk batched = adjacency_with(&base, additions);
  EXPECT_EQ(layout(batched), layout(one_by_one));
  EXPECT_EQ(layout(base), before);  // the source leaf is only read
}

// The counts sit around the limits: 120 and 8 make 128, the most an inline list holds, and 120 and
// 9 make 129. With 250 and 300 the cell needs more than two chunks of 256.
INSTANTIATE_TEST_SUITE_P(Cells, AdjacencyWith,
                         ::testing::Values(BatchCase{"short_lists", 3, 2}, BatchCase{"reaching_the_limit", 120, 8},
                                           BatchCase{"crossing_into_spill", 120, 9},
                                           BatchCase{"already_spilled", 300, 40},
                                           BatchCase{"spill_chunk_splits", 250, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// A single pair (what one add_edge hands in) against inserting it, over the
// places it can land: either end of the leaf and of its cell, a cell that
// reaches or crosses the spill limit, a spilled cell, a pair already there.
TEST(AdjacencyWith, OnePairEqualsInsertingIt) {
  struct Row {
    const char* name;
    Slot cell;
    std::uint32_t fill;  // pairs in the cell before, neighbours 10, 20, ...
    AdjacencyEntry pair;
  };
  // The cell's neighbours are multiples of 10, so a row can place its pair exactly: 25 falls
  // between 20 and 30, 99 comes after 30, and {20, 1020} repeats the second pair filled in.
  const Row rows[] = {
      {"first_cell_front", 0, 3, {5, 1}},     {"first_cell_back", 0, 3, {99, 1}},
      {"middle_cell_inside", 77, 4, {25, 1}}, {"last_cell", 255, 2, {15, 1}},
      {"empty_cell", 130, 0, {1, 1}},         {"to_the_limit", 9, 127, {1, 1}},
      {"over_the_limit", 9, 128, {1, 1}},     {"spilled", 9, 300, {15, 1}},
      {"already_there", 77, 4, {20, 1020}},
  };
  for (const Row& row : rows) {
    AdjacencyChunk base;
    // The other cells get one pair each, so a wrong shift of the offsets before or behind the
    // target cell shows. The target itself is left out to keep its count exactly at `fill`.
    for (std::uint32_t cell : {0u, 77u, 200u, 255u})
      if (cell != row.cell) adjacency_insert(base, static_cast<Slot>(cell), 3, 500 + cell);
    for (std::uint32_t i = 0; i < row.fill; ++i) adjacency_insert(base, row.cell, 10 * (i + 1), 1000 + 10 * (i + 1));
    const std::string before = layout(base);
    AdjacencyChunk inserted = base;
    adjacency_insert(inserted, row.cell, row.pair.neighbor_address, row.pair.edge_address);
    std::vector<AdjacencyAddition> one = {{row.cell, row.pair}};
    EXPECT_EQ(layout(adjacency_with(&base, one)), layout(inserted)) << row.name;
    EXPECT_EQ(layout(base), before) << row.name;
  }
}

TEST(AdjacencyWith, AnAbsentLeafStartsEmpty) {
  // The cells are in ascending order, but the two pairs of cell 3 are not; the result has to list
  // them sorted.
  std::vector<AdjacencyAddition> additions = {{3, {9, 1}}, {3, {2, 0}}, {200, {1, 2}}};
  const AdjacencyChunk built = adjacency_with(nullptr, additions);
  EXPECT_EQ(cell_entries(built, 3), (std::vector<AdjacencyEntry>{{2, 0}, {9, 1}}));
  EXPECT_EQ(cell_entries(built, 200), (std::vector<AdjacencyEntry>{{1, 2}}));
  EXPECT_EQ(built.offsets[256], 3);
}

}  // namespace
}  // namespace rozodudo
