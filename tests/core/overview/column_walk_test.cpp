// The walk that whole-column scans stand on: leaves by ascending chunk
// number, and inside a leaf its present slots from the lowest bit up.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/presence.hpp"

namespace rozodudo {
namespace {

using Tree = ChunkTree<PresenceBitmap>;

struct WalkCase {
  const char* name;
  std::vector<std::uint32_t> addresses;  // inserted in this order
  std::vector<std::uint32_t> chunks;     // the leaves walked
};

TEST(ColumnWalk, LeavesAndAddressesAscend) {
  const std::vector<WalkCase> cases{
      {"empty", {}, {}},
      {"one leaf at the root", {7, 3}, {0}},
      // Height 2: branches in root slots 0 and 3; under 3, leaves in slots 1 and 63.
      {"two branches", {255 * 256 + 9, 193 * 256, 5 * 256 + 1, 2 * 256}, {2, 5, 193, 255}},
      // Presence words 0b101, 0, 0 and 1 of leaf 2.
      {"words of one leaf", {704, 514, 512}, {2}},
  };
  for (const WalkCase& c : cases) {
    Tree tree;
    for (std::uint32_t a : c.addresses) presence_insert(tree.ensure_leaf(chunk_number_of(a)), slot_of(a));
    std::vector<std::uint32_t> chunks;
    auto walk = chunk_tree_iter(tree);
    while (auto leaf = chunk_tree_iter_next(walk)) chunks.push_back(leaf->chunk_number);
    EXPECT_FALSE(chunk_tree_iter_next(walk)) << c.name;  // and stays done
    EXPECT_EQ(chunks, c.chunks) << c.name;
    std::vector<std::uint32_t> sorted = c.addresses, got;
    std::sort(sorted.begin(), sorted.end());
    for (auto item : entries_iter(tree)) got.push_back(item.address);
    EXPECT_EQ(got, sorted) << c.name;
  }
}

}  // namespace
}  // namespace rozodudo
