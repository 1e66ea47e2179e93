// The load check on hand-damaged states: each rule and each kind of damage that
// would let a later read leave its bounds, and what must still load.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/quorvel/whole_record/compaction.hpp"
#include "core/quorvel/persist/load_check.hpp"
#include "core/quorvel/state/lists.hpp"
#include "core/quorvel/state/lookups.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

// Nodes a, b, 7, c at addresses 0-3; groups g (0) and h (1); edges a->b, b->b
// in one batch and 7->a in a second; text, mixed, bool and null attributes.
GraphState base() {
  // Node b is in both groups, which gives one membership list with two entries to damage; 7 and c
  // are in none. The values cover each kind of cell the rows reach into: name is text, n is int
  // with a null on node 7, mixed holds a bool and a text, and flag is bool.
  GraphState s = make_state(
      {.groups = {"g", "h"},
       .nodes = {{"a", attrs({{"name", Value("alpha")}, {"n", int_value(1)}}), {"g"}},
                 {"b", attrs({{"name", Value("beta")}, {"mixed", Value(true)}}), {"g", "h"}},
                 {int64_t{7}, attrs({{"mixed", Value("x")}, {"flag", Value(false)}, {"n", Value()}})},
                 {"c"}},
       .edges = {{"a", "b", attrs({{"w", Value(1.5)}})}, {"b", "b"}}});
  // The separate call gives edge 2 an epoch of its own: the first epoch covers addresses 0 and 1,
  // the second only 2. The epoch rows need two entries to overlap, swap or tag alike.
  add_edges(s, {{int64_t{7}, "a"}});
  expect_ok(add_edge_to_group_state(s, EdgeAddress{0}, group_at_key(s, "h")));
  return s;
}

constexpr GroupAddress kG{0};
constexpr GroupAddress kH{1};

// These helpers reach into chunk 0, which holds slots 0 to 255 and therefore all of base(). The
// text keys a, b and c take one byte each and 7 takes none, so byte 2 belongs to c; setting it to
// 'a' gives two nodes the same key.
KeyChunk& keys(GraphState& s) { return *s.node_keys.chunk_at_mut(0); }
// The position is used without checking that the name was found, so pass only names that base()
// gives to some node.
AttributeChunk& node_column(GraphState& s, const char* name) {
  const AttributePosition at = attribute_position(s.node_attributes, name);
  return *s.node_attributes.attributes[at.position].second.chunk_at_mut(0);
}
// Cells must be the type the chunk holds, or std::get throws std::bad_variant_access: StringCells
// for name, ScalarCells<std::int64_t> for n, ScalarCells<Value> for mixed and BoolCells for flag.
template <class Cells>
Cells& cells(AttributeChunk& chunk) {
  return std::get<Cells>(chunk);
}
MembershipChunk& node_cells(GraphState& s) { return *s.node_memberships.chunk_at_mut(0); }
AdjacencyChunk& outgoing(GraphState& s) { return *s.adjacency_outgoing.chunk_at_mut(0); }
AdjacencyChunk& incoming(GraphState& s) { return *s.adjacency_incoming.chunk_at_mut(0); }
GroupRecord& group(GraphState& s, GroupAddress g) { return *group_record_mut(s.groups, g); }
// Returns a copy of the list. A row edits it and puts it back with EdgeEpochs::from_list, which
// leaves order and overlaps as given.
std::vector<EdgeEpoch> epochs(const GraphState& s) { return s.edge_epochs.to_vector(); }

// Wraps the root in branches that take it as child 0.
template <class T>
void raise_height(ChunkTree<T>& tree, unsigned levels) {
  for (unsigned i = 0; i < levels; ++i) {
    Shared<Branch<T>> wrapper = Shared<Branch<T>>::make();
    // The old root has to move into the wrapper before tree.root is overwritten. As it is always
    // child 0, the added upper digits are zero and every address still leads to the same leaf.
    wrapper.make_mut().children[0] = std::move(tree.root);
    tree.root = ChunkNode<T>::branch(std::move(wrapper));
    ++tree.height;
  }
}

// Moves a spilled cell's entries back inline, past the inline limit.
void unspill(AdjacencyChunk& chunk, Slot cell) {
  std::vector<AdjacencyEntry> all;
  // The entries are read out first, since clearing the spills destroys them. The clear drops the
  // spills of all cells, so use this only on a chunk where the given cell is the only spilled one.
  for (const AdjacencyEntry& e : adjacency_entries(chunk, cell)) all.push_back(e);
  chunk.spills.clear();
  chunk.entries.insert(chunk.entries.begin() + chunk.offsets[cell], all.begin(), all.end());
  // Cell k owns the entries from offsets[k] up to offsets[k + 1], so each offset after the cell
  // moves up by the number of entries put back. Index 256 is the end of the last cell.
  for (unsigned k = cell + 1u; k <= 256; ++k)
    chunk.offsets[k] = static_cast<std::uint16_t>(chunk.offsets[k] + all.size());
}

// Moves an inline cell's entries into one spill chunk.
void spill(AdjacencyChunk& chunk, Slot cell) {
  std::vector<AdjacencyEntry> all;
  for (const AdjacencyEntry& e : adjacency_entries(chunk, cell)) all.push_back(e);
  // The cell must lose its inline entries, or it would be stored in both places; the read above
  // has to come before this.
  adjacency_remove_cell(chunk, cell);
  SpillEntry entry{cell, {}};
  entry.chunks.push_back(Shared<SpillChunk>::make(SpillChunk{all}));
  // Appends without sorting. Spills must be in ascending cell order to load, so a row that wants a
  // sound state has to spill its cells in that order.
  chunk.spills.push_back(std::move(entry));
}

// One damage and the verdict expected after it. The function changes a fresh base() in place, so
// rows cannot affect one another.
struct Row {
  const char* name;
  std::function<void(GraphState&)> damage;
  bool loads;
};

class LoadCheck : public ::testing::TestWithParam<Row> {};

TEST_P(LoadCheck, RefusesDamageAndTakesWhatMustLoad) {
  GraphState s = base();
  // Without this check a base() that was already refused would let every row expecting false pass
  // for the wrong reason.
  ASSERT_TRUE(check_consistency(s));
  GetParam().damage(s);
  EXPECT_EQ(check_consistency(s), GetParam().loads);
}

const Row kRows[] = {
    // The four reference rules.
    {"EdgeBeyondEveryEpoch", [](GraphState& s) {
       auto list = epochs(s);
       // The second epoch covers only edge 2, so with a count of 0 that edge belongs to no epoch.
       list[1].edge_count = 0;
       s.edge_epochs = EdgeEpochs::from_list(list);
     }, false},
    {"EdgeTargetWithoutNode", [](GraphState& s) {
       // Edge 2 ran from 7 to a; it keeps its source and now points at address 9, while the nodes
       // end at 3.
       set_endpoints(*s.edge_endpoints.chunk_at_mut(0), 2, NodeAddress{2}, NodeAddress{9});
     }, false},
    {"NodeInGroupWithoutRecord", [](GraphState& s) { add_membership(node_cells(s), 3, GroupAddress{9}); }, false},
    {"EdgeInGroupWithoutRecord", [](GraphState& s) {
       add_membership(*s.edge_memberships.chunk_at_mut(0), 1, GroupAddress{9});
     }, false},
    {"GroupMemberWithoutNode", [](GraphState& s) { add_member(group(s, kG).node_members, 50); }, false},
    {"GroupMemberWithoutEdge", [](GraphState& s) { add_member(group(s, kG).edge_members, 50); }, false},

    // Keys.
    {"KeySpanPastTheBytes", [](GraphState& s) { keys(s).bytes.pop_back(); }, false},
    {"KeyBytesNotUtf8", [](GraphState& s) { keys(s).bytes[0] = 0xFF; }, false},
    {"KeySpansOverlap", [](GraphState& s) { keys(s).packed_keys[0] = 2; }, false},
    {"TextFlagOnAnAbsentSlot", [](GraphState& s) { presence_assign(keys(s).holds_string, 200, true); }, false},
    {"MoreKeysThanSlots", [](GraphState& s) { keys(s).packed_keys.push_back(5); }, false},
    {"DuplicateNodeKeys", [](GraphState& s) { keys(s).bytes[2] = 'a'; }, false},

    // Attribute cells.
    {"TextCellPastTheBytes", [](GraphState& s) { cells<StringCells>(node_column(s, "name")).bytes.pop_back(); }, false},
    {"TextCellNotUtf8", [](GraphState& s) { cells<StringCells>(node_column(s, "name")).bytes[0] = 0xC0; }, false},
    {"FewerTextCellsThanSlots", [](GraphState& s) { cells<StringCells>(node_column(s, "name")).spans.pop_back(); },
     false},
    {"TextCellsOverlap", [](GraphState& s) {
       auto& c = cells<StringCells>(node_column(s, "name"));
       // "alpha" takes bytes 0 to 4, so the second cell now starts inside it. The span stays
       // within the stored bytes, so a bounds check alone would let it pass.
       c.spans[1] = StringSpan{2, 4};
     }, false},
    {"NullFlagOnAnAbsentSlot", [](GraphState& s) {
       // The column n has cells at slots 0 and 2 only; a null flag at slot 100 marks a cell that
       // is not there.
       presence_assign(cells<ScalarCells<std::int64_t>>(node_column(s, "n")).null, 100, true);
     }, false},
    {"MoreIntCellsThanSlots", [](GraphState& s) {
       cells<ScalarCells<std::int64_t>>(node_column(s, "n")).cells.push_back(5);
     }, false},
    {"MixedTextNotUtf8", [](GraphState& s) {
       // Cells are packed in slot order without gaps: cell 0 is b's bool, cell 1 the text of node
       // 7. Text in a mixed column is held to the same UTF-8 rule as a text column.
       cells<ScalarCells<Value>>(node_column(s, "mixed")).cells[1] = Value("\xFF");
     }, false},
    {"ValueWithoutItsNode", [](GraphState& s) { attribute_chunk_set(node_column(s, "n"), 50, int_value(3)); }, false},
    {"ValueWithoutItsEdge", [](GraphState& s) {
       const AttributePosition at = attribute_position(s.edge_attributes, "w");
       // The setter leaves the chunk itself well formed; what is wrong is that the edges end at
       // address 2 and slot 9 has none.
       attribute_chunk_set(*s.edge_attributes.attributes[at.position].second.chunk_at_mut(0), 9, Value(2.0));
     }, false},
    {"ColumnsOutOfOrder", [](GraphState& s) {
       std::swap(s.node_attributes.attributes[0], s.node_attributes.attributes[1]);
     }, false},
    {"ColumnNameRepeated", [](GraphState& s) {
       // The copy lands next to its twin, so the names never go down; the check has to ask for
       // strictly rising names.
       s.node_attributes.attributes.push_back(s.node_attributes.attributes.back());
     }, false},

    // Tree shape.
    {"LeafAboveTheLeafLevel", [](GraphState& s) { s.node_keys.height = 1; }, false},
    {"BranchAtTheLeafLevel", [](GraphState& s) {
       raise_height(s.node_keys, 1);
       // The root is now a branch while the height says that it is a leaf, the reverse of the row
       // above.
       s.node_keys.height = 0;
     }, false},
    {"ChildBeyond24BitChunkNumbers", [](GraphState& s) {
       raise_height(s.edge_endpoints, 5);
       auto& top = s.edge_endpoints.root.branch_mut().children;
       // Eight bits of a 32-bit address pick the slot, which leaves 24 for the chunk number.
       // Moving the subtree from child 0 to child 1 at the fifth branch level gives its leaf a
       // number past that range.
       std::swap(top[0], top[1]);
     }, false},

    // Adjacency.
    {"OffsetsGoDown", [](GraphState& s) { outgoing(s).offsets[2] = 0; }, false},
    {"OffsetsPastTheEntries", [](GraphState& s) {
       // The outgoing offsets run 0, 1, 2, 3, 3 and so on over three entries. Raising them from
       // index 3 makes cell 2 end at 4, one past the last entry.
       for (unsigned k = 3; k <= 256; ++k) ++outgoing(s).offsets[k];
     }, false},
    {"CellOutOfOrder", [](GraphState& s) {
       auto& c = incoming(s);
       // Node b has two incoming edges, from a and from itself, so its cell is the one here with
       // two entries to swap.
       std::swap(c.entries[c.offsets[1]], c.entries[c.offsets[1] + 1]);
     }, false},
    {"EntryNamesAMissingEdge", [](GraphState& s) { outgoing(s).entries[0].edge_address = 99; }, false},
    {"EntryDisagreesWithTheEndpoints", [](GraphState& s) { outgoing(s).entries[0].neighbor_address = 3; }, false},
    {"EdgeWithoutItsEntry", [](GraphState& s) { adjacency_remove_edge(incoming(s), 0, 2); }, false},
    {"SpilledCellAlsoInline", [](GraphState& s) {
       auto& c = outgoing(s);
       spill(c, 2);
       // Puts the entry for 7->a back inline while the spill still holds it, and the loop below
       // repairs the offsets. Each copy is valid by itself; having both is refused.
       c.entries.insert(c.entries.begin() + c.offsets[2], AdjacencyEntry{0, 2});
       for (unsigned k = 3; k <= 256; ++k) ++c.offsets[k];
     }, false},
    {"EmptySpillChunk", [](GraphState& s) {
       spill(outgoing(s), 2);
       outgoing(s).spills[0].chunks.push_back(Shared<SpillChunk>::make());
     }, false},
    {"SpillsOutOfOrder", [](GraphState& s) {
       spill(outgoing(s), 2);
       // Spilled after cell 2, cell 0 lands behind it in the list.
       spill(outgoing(s), 0);
     }, false},

    // Memberships.
    {"MembershipListOutOfOrder", [](GraphState& s) { node_cells(s).cells[1] = Memberships::Several({kH, kG}); }, false},
    {"MembershipListRepeats", [](GraphState& s) { node_cells(s).cells[1] = Memberships::Several({kG, kG}); }, false},
    {"FewerMembershipCellsThanSlots", [](GraphState& s) { node_cells(s).cells.pop_back(); }, false},
    {"MembershipWithoutMemberBit", [](GraphState& s) { add_membership(node_cells(s), 3, kG); }, false},
    {"MemberBitWithoutMembership", [](GraphState& s) { add_member(group(s, kG).node_members, 3); }, false},
    {"MembershipOfAnAbsentNode", [](GraphState& s) {
       // Membership and member bit are set together so that the two sides agree; what remains
       // wrong is that there is no node 60.
       add_membership(node_cells(s), 60, kG);
       add_member(group(s, kG).node_members, 60);
     }, false},

    // Epochs and counters.
    {"EpochsOverlap", [](GraphState& s) {
       auto list = epochs(s);
       // The first epoch now covers 0 to 2 and claims edge 2, which the second one also covers.
       list[0].edge_count = 3;
       s.edge_epochs = EdgeEpochs::from_list(list);
     }, false},
    {"EpochsOutOfOrder", [](GraphState& s) {
       auto list = epochs(s);
       std::swap(list[0], list[1]);
       s.edge_epochs = EdgeEpochs::from_list(list);
     }, false},
    {"EpochTagsRepeat", [](GraphState& s) {
       auto list = epochs(s);
       // The address ranges stay apart and in order; only the tags collide.
       list[1].tag = list[0].tag;
       s.edge_epochs = EdgeEpochs::from_list(list);
     }, false},
    {"EpochPastTheAddressSpace", [](GraphState& s) {
       // 0xFFFFFFF0 + 0x10 is 2^32, which wraps to 0 in 32 bits. An end computed that way would
       // look smaller than any counter, so the sum needs a wider type. The counter is put at its
       // maximum to leave it as little as possible to object to.
       s.edge_epochs.push_back(EdgeEpoch{77, EdgeAddress{0xFFFFFFF0u}, 0x10});
       s.next_edge_address = EdgeAddress{0xFFFFFFFFu};
     }, false},
    {"EdgeCounterBelowAnEpochsEnd", [](GraphState& s) { s.edge_epochs.push_back(EdgeEpoch{77, EdgeAddress{3}, 5}); },
     false},
    {"NodeCounterAtANode", [](GraphState& s) { s.next_node_address = NodeAddress{3}; }, false},
    {"GroupCounterAtAGroup", [](GraphState& s) { s.groups.next_group_address = GroupAddress{1}; }, false},
    {"DuplicateGroupIndices", [](GraphState& s) { group(s, kH).group_index = "g"; }, false},
    {"NoSchema", [](GraphState& s) { s.schema.reset(); }, false},
    {"FewerEndpointCellsThanSlots", [](GraphState& s) { s.edge_endpoints.chunk_at_mut(0)->cells.pop_back(); }, false},
    {"MissingGroupRecord", [](GraphState& s) { s.groups.records.chunk_at_mut(0)->cells[1] = Shared<GroupRecord>(); },
     false},

    // What must load: stored counts are not compared, and harmless forms stay.
    {"NodeCountDisagrees", [](GraphState& s) { s.node_count += 5; }, true},
    {"OtherCountsDisagree", [](GraphState& s) {
       // The state really has three edges, two groups and two nodes in g, so each stored count
       // here is wrong and the state must still load.
       s.edge_count = 0;
       s.groups.group_count = 9;
       s.groups.ungrouped_node_count = 4;
       s.groups.ungrouped_edge_count = 0;
       group(s, kG).node_members.member_count = 100;
     }, true},
    {"OneEntryMembershipList", [](GraphState& s) { node_cells(s).cells[0] = Memberships::Several({kG}); }, true},
    {"EmptyMembershipList", [](GraphState& s) {
       auto& c = node_cells(s);
       // Slot 3 (c) comes after every present slot, so the new cell belongs at the end. Bit and
       // cell must be added together, or the cell count would no longer match the slots.
       presence_insert(c.present, 3);
       c.cells.push_back(Memberships::Several({}));
     }, true},
    {"ShortCellStoredAsSpill", [](GraphState& s) { spill(outgoing(s), 2); }, true},
    {"TallTreeWithZeroUpperDigits", [](GraphState& s) { raise_height(s.node_keys, 6); }, true},
    {"DamagedLeafUnderBranches", [](GraphState& s) {
       raise_height(s.adjacency_outgoing, 3);
       // The leaf is still reached as chunk 0 below three branch levels. Offset 2 falls under
       // offset 1, so the check has to go down to the leaves of a tall tree to see it.
       outgoing(s).offsets[2] = 0;
     }, false},
    {"TruthBitOnAnAbsentSlot", [](GraphState& s) {
       // A stray truth bit is accepted, unlike a stray null or text flag, which is refused above.
       presence_assign(cells<BoolCells>(node_column(s, "flag")).truth, 200, true);
     }, true},
    {"EmptyColumnAndEmptyTallTree", [](GraphState& s) {
       AttributeColumn empty;
       // The tree has no root but claims three levels. The name "zz" comes after "name", so the
       // column order holds and only the empty tall tree is put to the check.
       empty.height = 3;
       s.node_attributes.attributes.emplace_back("zz", std::move(empty));
     }, true},
    {"UnusedTrailingEpoch", [](GraphState& s) {
       s.edge_epochs.push_back(EdgeEpoch{77, EdgeAddress{3}, 5});
       // The epoch starts at 3 and counts 5, so it ends at 8 and the counter must be at least
       // that. EdgeCounterBelowAnEpochsEnd adds the same epoch but leaves the counter where it
       // was, and is refused.
       s.next_edge_address = EdgeAddress{8};
     }, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, LoadCheck, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A cell over the inline limit would overflow the 16-bit offsets of a full leaf.
TEST(LoadCheckShape, RefusesAnInlineCellPastTheLimit) {
  std::vector<NodeRow> nodes{{"hub"}};
  std::vector<EdgeRow> edges;
  // The hub gets address 0 and 129 outgoing edges, one to each of the nodes 0 to 128, which is
  // enough for its cell to be spilled.
  for (int64_t k = 0; k < 129; ++k) {
    nodes.push_back({NodeIndex(k)});
    edges.push_back({"hub", NodeIndex(k)});
  }
  GraphState s = make_state({.nodes = nodes, .edges = edges});
  ASSERT_TRUE(check_consistency(s));
  unspill(*s.adjacency_outgoing.chunk_at_mut(0), 0);
  // Shows that the cell really had been spilled. Had it been inline, unspill would have inserted
  // its entries a second time and the offset would read 258.
  ASSERT_EQ(s.adjacency_outgoing.chunk_at(0)->offsets[1], 129);
  EXPECT_FALSE(check_consistency(s));
}

TEST(LoadCheckShape, SoundStatesPass) {
  // These states come from ordinary operations instead of hand edits, so a check that is too
  // strict fails here. Removing a, which has edges and a group, and then the group h leaves gaps
  // that must be accepted.
  GraphState removed = base();
  remove_node(removed, node_at(removed, "a"));
  expect_ok(remove_group_state(removed, kH));
  GraphState compacted_state = base();
  compact_state(compacted_state);
  for (const GraphState* s : {&removed, &compacted_state}) EXPECT_TRUE(check_consistency(*s));
}

// A stored state has no dictionaries; the load completes them.
GraphState as_loaded(GraphState s) {
  // The state is taken by value, so the caller's original keeps its dictionaries and can serve as
  // the reference after the load.
  s.node_dictionary = Dictionary{};
  s.groups.dictionary = Dictionary{};
  return s;
}

TEST(LoadCompletion, EveryKeyAndGroupIsFoundAfterTheLoad) {
  const GraphState original = base();
  GraphState loaded = as_loaded(original);
  // The key must be unknown before the completion; otherwise the lookups below could succeed on a
  // dictionary that was never cleared.
  ASSERT_FALSE(lookup_node(loaded, NodeIndex("a")));
  ASSERT_TRUE(complete_loaded_state(loaded));
  EXPECT_GT(loaded.version, original.version);
  // Walks the addresses of the original and expects the same ones from the loaded state, so
  // completing may not renumber nodes or groups.
  for (NodeAddress n : node_addresses(original))
    EXPECT_EQ(lookup_node(loaded, key_into_owned(node_index_at(original, n))), n);
  for (GroupAddress g : group_addresses(original)) EXPECT_EQ(find_group(loaded.groups, group_record(original, g)), g);
}

TEST(LoadCompletion, EmptyStatePassesWithEmptyDictionaries) {
  GraphState loaded = as_loaded(make_state({}));
  ASSERT_TRUE(complete_loaded_state(loaded));
  // With nothing to enter, both dictionaries keep a null root.
  EXPECT_FALSE(static_cast<bool>(loaded.node_dictionary.root));
  EXPECT_FALSE(static_cast<bool>(loaded.groups.dictionary.root));
}

TEST(LoadCompletion, ARefusedStateIsNotCompleted) {
  GraphState loaded = as_loaded(base());
  // 0xFF never occurs in UTF-8, so the check refuses the first key. The dictionary must then still
  // be empty: no half-completed state is left behind.
  keys(loaded).bytes[0] = 0xFF;
  EXPECT_FALSE(complete_loaded_state(loaded));
  EXPECT_FALSE(static_cast<bool>(loaded.node_dictionary.root));
}

}  // namespace
}  // namespace rozodudo::testing
