/*
 * Tests the ways from a key to an address and from an address back to what is stored there. Key
 * lookups are tried with equal hashes, with integers that do not sit at the address of their own
 * value, and both one at a time and in bulk. Address lookups come in two kinds, and the tests pin
 * which is which: some give an empty result for an absent entity, others stop with a fault.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/quorvel/state/lookups.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::attrs;
using testing::expect_fault;
using testing::expect_ok;
using testing::make_state;

// A seven-byte text hashes as its bytes and 0xFF: exactly the eight bytes of
// this integer, whatever the hash keys.
int64_t integer_colliding_with(const char (&text)[8]) {
  // The parameter type admits exactly seven characters plus the terminator, which the copy below
  // leaves out.
  unsigned char bytes[8];
  std::memcpy(bytes, text, 7);
  bytes[7] = 0xFF;
  int64_t value = 0;
  // Starts at the last byte so that bytes[0] ends up lowest. For "abcdefg" the bits are
  // 0xFF67666564636261, whose bytes in little-endian memory are the text followed by 0xFF.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

TEST(KeyLookup, AnIntAndATextWithEqualHashesAreToldApart) {
  const NodeIndex text("abcdefg");
  const NodeIndex number(integer_colliding_with("abcdefg"));
  GraphState s = make_state({.nodes = {{text}, {number}}});
  const std::uint64_t hash = dictionary_hash(s.node_dictionary, text);
  // The collision is the premise of the whole test, so it is asserted before anything is built on
  // it.
  ASSERT_EQ(hash, dictionary_hash(s.node_dictionary, number));
  const auto bucket = dictionary_bucket(s.node_dictionary, hash);
  // Both addresses share one bucket, so telling the keys apart takes a comparison of the stored
  // keys, not just of hashes.
  EXPECT_EQ(std::vector<std::uint32_t>(bucket.begin(), bucket.end()), (std::vector<std::uint32_t>{0, 1}));

  EXPECT_EQ(lookup_node(s, text)->value, 0u);
  EXPECT_EQ(lookup_node(s, number)->value, 1u);
  EXPECT_FALSE(lookup_node(s, NodeIndex(int64_t{7})).has_value());

  // The text's candidate goes; the integer, listed after it, still resolves.
  remove_node(s, NodeAddress{0});
  EXPECT_FALSE(lookup_node(s, text).has_value());
  EXPECT_EQ(lookup_node(s, IdentifierRef(number.as_int()))->value, 1u);
}

// Integer keys are first looked for at the address of their own value: a key
// there, a different key there, a removed slot, a text there, or out of range.
TEST(KeyLookup, IntegerKeysResolveWhereverTheyLive) {
  // Addresses follow the order listed. Key 0 sits at address 0, 2 and 1 are swapped, address 3
  // holds the text while key 3 is at 6, and address 5 holds -1 while key 5 is at 7.
  GraphState s = make_state({.nodes = {{int64_t{0}}, {int64_t{2}}, {int64_t{1}}, {"t"}, {int64_t{4}}, {int64_t{-1}},
                                       {int64_t{3}}, {int64_t{5}}}});
  // Key 4 was at its own address, so looking it up now meets an emptied slot.
  remove_node(s, NodeAddress{4});
  expect_ok(insert_node(s, NodeIndex(int64_t{1000}), {}, {}));
  std::vector<NodeIndex> keys;
  for (int64_t k = -2; k < 12; ++k) keys.emplace_back(k);
  keys.emplace_back(int64_t{1000});
  keys.emplace_back("t");
  std::vector<const NodeIndex*> pointers;
  // The pointers, and the borrowed keys below, refer into keys, which must not grow from here on.
  for (const NodeIndex& k : keys) pointers.push_back(&k);
  // One slot for each key, in the same order; a key that is not found leaves its slot without a
  // value.
  std::vector<std::optional<NodeAddress>> found(keys.size());
  lookup_nodes(s, pointers, found);
  // Borrowed keys take the same walk.
  std::vector<IdentifierRef> borrowed;
  for (const NodeIndex& k : keys) borrowed.push_back(IdentifierRef::borrowed(k));
  std::vector<std::optional<NodeAddress>> found_borrowed(keys.size());
  lookup_nodes(s, borrowed, found_borrowed);
  EXPECT_EQ(found_borrowed, found);
  std::vector<std::uint32_t> addresses;
  for (const auto& f : found)
    if (f) addresses.push_back(f->value);
  // Misses were dropped, so read runs parallel to addresses and not to keys.
  std::vector<IdentifierRef> read(addresses.size());
  stored_node_indices_at(s, addresses, read);
  for (std::size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(read[i], node_index_at(s, NodeAddress{addresses[i]})) << i;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(found[i], lookup_node(s, keys[i])) << i;
    // Stored are the text, 1000 and the integers from -1 to 5, except the removed 4.
    const bool stored = keys[i] == NodeIndex("t") || (keys[i].is_int() && keys[i].as_int() >= -1 &&
                                                      keys[i].as_int() != 4 && keys[i].as_int() <= 5) ||
                        keys[i] == NodeIndex(int64_t{1000});
    ASSERT_EQ(found[i].has_value(), stored) << i;
    if (stored) { EXPECT_EQ(node_index_at(s, *found[i]), IdentifierRef::borrowed(keys[i])) << i; }
  }
}

TEST(KeyLookup, UnknownKeysGiveTheirNotFoundErrors) {
  GraphState built = make_state({.groups = {"g"}, .nodes = {{int64_t{1}}}});
  const SharedState s = SharedState::make(std::move(built));

  auto node = node_address(s, NodeIndex("x"));
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().message(), "Cannot find node with index `\"x\"`");
  auto group = group_address(s, GroupIndex(int64_t{1}));
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().message(), "Cannot find group with index `1`");
  // Printed as sixteen hex digits and a decimal position: 255 becomes `00000000000000ff`.
  auto edge = edge_handle(s, EdgeIndex{255, 7});
  ASSERT_FALSE(edge.ok());
  EXPECT_EQ(edge.error().message(), "Cannot find edge with index `00000000000000ff:7`");

  auto found = node_address(s, NodeIndex(int64_t{1}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->address.value, 0u);
  // The handle carries the state it was found in, so the address stays tied to the snapshot it
  // belongs to.
  EXPECT_EQ(found->state, s);
}

TEST(PointLookup, RequiredLookupsStopOnAbsentEntities) {
  GraphState s = make_state({.groups = {"g"}, .nodes = {{"a"}, {"b"}}, .edges = {{"a", "b"}}});
  const EdgeIndex index = edge_index_at(s, EdgeAddress{0});
  EXPECT_EQ(edge_endpoints_at(s, EdgeAddress{0}), (EdgeEndpoints{NodeAddress{0}, NodeAddress{1}}));
  EXPECT_EQ(edge_source_index(s, EdgeAddress{0}), IdentifierRef::borrowed_text("a"));
  EXPECT_EQ(edge_target_index(s, EdgeAddress{0}), IdentifierRef::borrowed_text("b"));

  // This copy must go on resolving the edge after it is removed from s.
  const GraphState before = s;
  remove_edge(s, EdgeAddress{0});
  expect_fault([&] { edge_index_at(s, EdgeAddress{0}); }, "Edge must exist.");
  expect_fault([&] { edge_endpoints_at(s, EdgeAddress{0}); }, "Edge must exist.");
  EXPECT_EQ(edge_index_at(before, EdgeAddress{0}), index);
  // Nodes 0 and 1 exist, so 2 is the first absent address; likewise group 1 below.
  expect_fault([&] { node_index_at(s, NodeAddress{2}); }, "Node must exist.");
  expect_fault([&] { group_record(s, GroupAddress{1}); }, "Group must exist.");
  expect_fault([&] { group_node_member_count(s, GroupAddress{1}); }, "Group must exist.");
  EXPECT_FALSE(group_index_at(s, GroupAddress{1}).has_value());
  EXPECT_EQ(*group_index_at(s, GroupAddress{0}), GroupIndex("g"));
  // A cursor on an absent group is empty instead of a fault: it has no record, and its member
  // range starts at null.
  EXPECT_EQ(group_members_cursor(s, GroupAddress{1}).record(), nullptr);
  EXPECT_EQ(group_members_cursor(s, GroupAddress{1}).node_members().begin(), nullptr);
}

TEST(PointLookup, AttributePositionsGiveNoneOrStop) {
  GraphState s = make_state({.nodes = {{"a", attrs({{"x", Value(int64_t{1})}, {"y", Value()}})}, {"b"}}});
  // Positions count the distinct attribute names across all nodes, here x at 0 and y at 1. Node b
  // has neither, so it gives no value even at a valid position.
  ASSERT_EQ(s.node_attributes.attributes.size(), 2u);
  EXPECT_EQ(node_attribute_value(s, NodeAddress{0}, 0)->as_int(), 1);
  EXPECT_TRUE(node_attribute_value(s, NodeAddress{0}, 1)->is_null());  // a stored Null is a value
  EXPECT_FALSE(node_attribute_value(s, NodeAddress{1}, 0).has_value());
  EXPECT_FALSE(node_attribute_value(s, NodeAddress{0}, 2).has_value());
  EXPECT_EQ(node_attribute_column(s, 1).first, AttributeName("y"));
  // Asking for a whole column requires it to exist, unlike asking for one node's value. No edge
  // attribute was ever stored, so even position 0 faults for edges.
  expect_fault([&] { node_attribute_column(s, 2); }, "Attribute must exist.");
  expect_fault([&] { edge_attribute_column(s, 0); }, "Attribute must exist.");
}

TEST(PointLookup, MembershipCursorsYieldTheCellInOrder) {
  GraphState s = make_state({.nodes = {{"lonely"}}});
  // The counter is set by hand so that g8 is created before g3. The node is then given 8 before 3
  // as well, and the cell must still yield 3, 8.
  s.groups.next_group_address.value = 8;
  testing::expect_ok(ensure_group(s, "g8"));
  s.groups.next_group_address.value = 3;
  testing::expect_ok(ensure_group(s, "g3"));
  testing::expect_ok(insert_node(s, "both", {}, std::vector<GroupAddress>{GroupAddress{8}, GroupAddress{3}}));

  std::vector<std::uint32_t> groups;
  for (GroupAddress g : node_membership_chunk(s, NodeAddress{1}).range()) groups.push_back(g.value);
  EXPECT_EQ(groups, (std::vector<std::uint32_t>{3, 8}));
  // A node that exists but is in no group gives an empty range, and so does an edge address far
  // beyond anything stored.
  EXPECT_EQ(node_membership_chunk(s, NodeAddress{0}).range().begin(), nullptr);
  EXPECT_EQ(edge_membership_chunk(s, EdgeAddress{70000}).range().begin(), nullptr);

  std::vector<GroupIndex> names;
  for (const GroupIndex& g : CursorRange(node_groups_cursor(s, NodeAddress{1}))) names.push_back(g);
  EXPECT_EQ(names, (std::vector<GroupIndex>{"g3", "g8"}));
}

}  // namespace
}  // namespace rozodudo
