/*
 * Checks two kinds of chunk that store edge data by slot: membership cells, which hold either one
 * group or a sorted shared list, and endpoint cells, which hold a source and a target address.
 * Both keep a presence bitmap beside a dense cell vector in slot order, so a cell's index is the
 * number of present slots below its own. Membership cases build a cell by hand, apply adds or
 * removes and read the groups back. Later cases put the chunks under a ChunkTree to check that a
 * copied tree keeps its contents and that an emptied leaf can be pruned.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/quorvel/state/chunk_tree.hpp"
#include "core/quorvel/state/chunk_tree_iter.hpp"
#include "core/quorvel/state/endpoint_chunk.hpp"
#include "core/quorvel/state/membership_chunk.hpp"

namespace rozodudo {
namespace {

// Groups come out in stored order, unsorted here, so comparing the result also checks the order.
// An absent slot gives an empty vector.
std::vector<std::uint32_t> groups_of(const MembershipChunk& chunk, Slot slot) {
  std::vector<std::uint32_t> out;
  for (GroupAddress g : memberships_at(chunk, slot)) out.push_back(g.value);
  return out;
}

// A slot's membership cell written from a list: absent, One or Several.
MembershipChunk chunk_with(Slot slot, std::vector<std::uint32_t> groups) {
  MembershipChunk chunk;
  if (groups.empty()) return chunk;
  // Bit and cell go in together. The chunk holds nothing yet, so push_back is the right place for
  // any slot.
  presence_insert(chunk.present, slot);
  if (groups.size() == 1) {
    chunk.cells.push_back(Memberships::One(GroupAddress{groups[0]}));
  } else {
    // The list is stored as given, so callers must pass the groups in ascending order.
    GroupList list;
    for (auto g : groups) list.push_back(GroupAddress{g});
    chunk.cells.push_back(Memberships::Several(list));
  }
  return chunk;
}

struct Transition {
  const char* name;
  std::vector<std::uint32_t> before;
  bool add;
  std::uint32_t group;
  // Expected return value of the call; false goes with an after equal to before.
  bool changed;
  std::vector<std::uint32_t> after;
  // Whether the cell left behind is in the One form. Ignored when after is empty, since no cell is
  // left.
  bool one_after;
};

class MembershipTransitions : public ::testing::TestWithParam<Transition> {};

TEST_P(MembershipTransitions, MoveBetweenOneAndSeveral) {
  const Transition& t = GetParam();
  constexpr Slot kSlot = 77;
  MembershipChunk chunk = chunk_with(kSlot, t.before);
  presence_insert(chunk.present, 3);  // a neighbour cell keeps its place
  // Slot 3 lies below 77, so its cell goes in front and the tested cell, if there is one, moves to
  // index 1.
  chunk.cells.insert(chunk.cells.begin(), Memberships::One(GroupAddress{999}));

  const GroupAddress g{t.group};
  EXPECT_EQ(t.add ? add_membership(chunk, kSlot, g) : remove_membership(chunk, kSlot, g), t.changed);
  EXPECT_EQ(groups_of(chunk, kSlot), t.after);
  EXPECT_EQ(presence_contains(chunk.present, kSlot), !t.after.empty());
  if (!t.after.empty()) {
    EXPECT_EQ(chunk.cells[1].is_one(), t.one_after);
  }
  // One cell per present bit: clearing the bit but leaving the cell, or the reverse, would shift
  // every later slot to a wrong cell.
  EXPECT_EQ(chunk.cells.size(), presence_count(chunk.present));
  EXPECT_EQ(groups_of(chunk, 3), std::vector<std::uint32_t>{999});
}

constexpr std::uint32_t a = 10, b = 20, c = 30;
// RemoveToOne expects a list that shrinks to one entry to return to the One form. In
// UnsignedOrder, 4294967295 read as a signed 32-bit number would be -1 and sort before 0; the
// expected list starts with 0.
INSTANTIATE_TEST_SUITE_P(
    Table, MembershipTransitions,
    ::testing::Values(Transition{"AddToAbsent", {}, true, a, true, {a}, true},
                      Transition{"AddSameToOne", {a}, true, a, false, {a}, true},
                      Transition{"AddSmallerToOne", {b}, true, a, true, {a, b}, false},
                      Transition{"AddLargestToSeveral", {a, b}, true, c, true, {a, b, c}, false},
                      Transition{"AddMiddleToSeveral", {a, c}, true, b, true, {a, b, c}, false},
                      Transition{"AddPresentToSeveral", {a, c}, true, c, false, {a, c}, false},
                      Transition{"RemoveMiddle", {a, b, c}, false, b, true, {a, c}, false},
                      Transition{"RemoveToOne", {a, c}, false, a, true, {c}, true},
                      Transition{"RemoveLast", {c}, false, c, true, {}, false},
                      Transition{"RemoveOtherFromOne", {c}, false, a, false, {c}, true},
                      Transition{"RemoveFromAbsent", {}, false, a, false, {}, false},
                      Transition{"RemoveMissingFromSeveral", {a, c}, false, b, false, {a, c}, false},
                      Transition{"UnsignedOrder", {4294967295u}, true, 0, true, {0, 4294967295u}, false}),
    [](const auto& info) { return info.param.name; });

TEST(MembershipChunk, ArrivalOrderDoesNotMatter) {
  MembershipChunk chunk;
  EXPECT_TRUE(add_membership(chunk, 0, GroupAddress{9}));
  EXPECT_TRUE(add_membership(chunk, 0, GroupAddress{7}));
  EXPECT_EQ(groups_of(chunk, 0), (std::vector<std::uint32_t>{7, 9}));
}

// Removing the only group of a One cell clears the present bit, but emptying a stored list does
// not. A present slot can therefore have no groups, and the bit alone does not prove a membership.
TEST(MembershipChunk, StoredOneEntryListStaysPresentWhenEmptied) {
  // chunk_with would write a single group as One, so the one-entry list is put in by hand.
  MembershipChunk chunk = chunk_with(5, {});
  presence_insert(chunk.present, 5);
  chunk.cells.push_back(Memberships::Several({GroupAddress{4}}));
  EXPECT_TRUE(remove_membership(chunk, 5, GroupAddress{4}));
  EXPECT_TRUE(presence_contains(chunk.present, 5));
  EXPECT_TRUE(groups_of(chunk, 5).empty());
}

TEST(MembershipChunk, SnapshotListsAreNeverEdited) {
  ChunkTree<MembershipChunk> tree;
  add_membership(tree.ensure_leaf(0), 1, GroupAddress{3});
  add_membership(tree.ensure_leaf(0), 1, GroupAddress{8});
  add_membership(tree.ensure_leaf(0), 2, GroupAddress{5});
  const ChunkTree<MembershipChunk> snapshot = tree;
  // cells[0] is slot 1, which holds a list after two adds; slot 2 still holds a One.
  const GroupList* old_list = snapshot.chunk_at(0)->cells[0].several();

  MembershipChunk& chunk = *tree.chunk_at_mut(0);
  // The copied leaf shares the list until the cell changes.
  EXPECT_EQ(chunk.cells[0].several(), old_list);
  // The two owners are the snapshot's cell and the copied leaf's cell.
  EXPECT_EQ(chunk.cells[0].use_count(), 2u);
  add_membership(chunk, 1, GroupAddress{6});
  add_membership(chunk, 2, GroupAddress{1});

  EXPECT_EQ(groups_of(*snapshot.chunk_at(0), 1), (std::vector<std::uint32_t>{3, 8}));
  EXPECT_EQ(groups_of(*snapshot.chunk_at(0), 2), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(groups_of(chunk, 1), (std::vector<std::uint32_t>{3, 6, 8}));
  EXPECT_EQ(groups_of(chunk, 2), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(snapshot.chunk_at(0)->cells[0].several(), old_list);
}

TEST(EndpointChunk, CellsStayInSlotOrderWhateverTheWriteOrder) {
  EndpointChunk chunk;
  set_endpoints(chunk, 200, NodeAddress{1}, NodeAddress{2});
  set_endpoints(chunk, 7, NodeAddress{3}, NodeAddress{3});
  set_endpoints(chunk, 90, NodeAddress{5}, NodeAddress{6});
  std::vector<std::pair<int, std::uint32_t>> seen;
  for (EndpointCell cell : endpoint_chunk_cells(chunk)) seen.emplace_back(cell.slot, cell.endpoints->source_address.value);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::uint32_t>>{{7, 3}, {90, 5}, {200, 1}}));

  // Writing a present slot replaces its endpoints in place, so the count stays at three.
  set_endpoints(chunk, 90, NodeAddress{8}, NodeAddress{9});
  EXPECT_EQ(chunk.cells.size(), 3u);
  EXPECT_EQ(*endpoints_at(chunk, 90), (EdgeEndpoints{NodeAddress{8}, NodeAddress{9}}));
  EXPECT_EQ(endpoints_at(chunk, 91), nullptr);
}

TEST(EndpointChunk, RemovingTheLastEdgeEmptiesTheLeafForPruning) {
  ChunkTree<EndpointChunk> tree;
  // With 256 slots to a chunk, 260 and 300 are slots 4 and 44 of chunk 1, and 70000 is slot 112 of
  // chunk 273.
  const std::uint32_t edges[] = {300, 260, 70000};
  for (std::uint32_t e : edges) set_endpoints(tree.ensure_leaf(chunk_number_of(e)), slot_of(e), NodeAddress{e}, NodeAddress{e + 1});

  std::vector<std::uint32_t> order;
  for (auto item : column_scan<EndpointChunkCells>(tree)) order.push_back(item.address);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{260, 300, 70000}));

  for (std::uint32_t e : {260u, 300u}) {
    EndpointChunk* leaf = tree.chunk_at_mut(chunk_number_of(e));
    EXPECT_TRUE(remove_endpoints(*leaf, slot_of(e)));
    EXPECT_FALSE(remove_endpoints(*leaf, slot_of(e)));
    // True only after 300 goes, since slot 44 still holds the leaf when 260 is removed. The prune
    // drops the leaf, so the pointer is not used after it.
    if (presence_is_empty(leaf->present)) {
      EXPECT_TRUE(tree.prune_empty_path(chunk_number_of(e)));
    }
  }
  EXPECT_EQ(tree.chunk_at(1), nullptr);
  EXPECT_EQ(tree.height, 2);
  EXPECT_EQ(endpoints_at(*tree.chunk_at(chunk_number_of(70000)), slot_of(70000))->target_address.value, 70001u);
}

}  // namespace
}  // namespace rozodudo
