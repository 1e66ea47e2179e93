/*
 * Exercises the group directory on its own, without a graph around it: handing out addresses,
 * finding keys, removing records and keeping member sets. Several tests set next_group_address by
 * hand to place records far apart or out of insertion order, and then look at the tree underneath.
 * Copying a directory serves as taking a snapshot.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/quorvel/state/group_directory.hpp"
#include "core/quorvel/state/lists.hpp"

namespace rozodudo {
namespace {

std::vector<std::uint32_t> members_of(const GroupMembers& members) {
  std::vector<std::uint32_t> out;
  for (const auto& item : entries_iter(members.members)) out.push_back(item.address);
  return out;
}

TEST(GroupDirectory, AddressesAreHandedOutOnceAndKeysStayUnique) {
  GroupDirectory d = empty_group_directory();
  EXPECT_EQ(insert_group(d, "a")->value, 0u);
  EXPECT_EQ(insert_group(d, "b")->value, 1u);
  EXPECT_EQ(insert_group(d, "c")->value, 2u);
  ASSERT_TRUE(remove_group_record(d, GroupAddress{1}));
  // Address 1 was freed just before, yet the new group gets 3: a removed address is not given out
  // again.
  EXPECT_EQ(insert_group(d, "d")->value, 3u);
  EXPECT_EQ(d.group_count, 3u);

  // A refused duplicate must cost nothing, so both the next address and the count are checked
  // after it.
  EXPECT_FALSE(insert_group(d, "a").has_value());
  EXPECT_EQ(d.next_group_address.value, 4u);
  EXPECT_EQ(d.group_count, 3u);

  EXPECT_FALSE(find_group(d, "b").has_value());
  EXPECT_EQ(find_group(d, "d")->value, 3u);
  EXPECT_EQ(*group_key_at(d, GroupAddress{2}), GroupIndex("c"));
  EXPECT_EQ(group_key_at(d, GroupAddress{1}), nullptr);
}

TEST(GroupDirectory, IntegerAndTextKeysDiffer) {
  GroupDirectory d = empty_group_directory();
  const auto one = insert_group(d, GroupIndex(int64_t{1}));
  const auto text = insert_group(d, GroupIndex("1"));
  ASSERT_TRUE(one && text);
  EXPECT_NE(*one, *text);
  EXPECT_EQ(*find_group(d, GroupIndex(int64_t{1})), *one);
  EXPECT_EQ(*find_group(d, IdentifierRef::borrowed_text("1")), *text);
}

TEST(GroupDirectory, RemovingTheLastGroupsEmptiesTheTree) {
  GroupDirectory d = empty_group_directory();
  insert_group(d, "a");
  // Address 300 falls outside leaf 0, which forces a second leaf and raises the tree's height from
  // 0 to 1.
  d.next_group_address.value = 300;
  insert_group(d, "b");
  EXPECT_EQ(d.records.height, 1u);
  ASSERT_TRUE(remove_group_record(d, GroupAddress{300}));
  EXPECT_EQ(d.records.chunk_at(1), nullptr);
  // With leaf 1 gone, the tree must also shrink back to a single level.
  EXPECT_EQ(d.records.height, 0u);
  ASSERT_TRUE(remove_group_record(d, GroupAddress{0}));
  EXPECT_TRUE(d.records.empty());
  EXPECT_EQ(d.group_count, 0u);
  EXPECT_FALSE(remove_group_record(d, GroupAddress{0}));
}

TEST(GroupDirectory, MembersAreCountedOnceAndWalkInOrder) {
  GroupMembers m;
  EXPECT_TRUE(add_member(m, 700));
  EXPECT_FALSE(add_member(m, 700));
  EXPECT_TRUE(add_member(m, 3));
  EXPECT_TRUE(add_member(m, 256));
  EXPECT_EQ(m.member_count, 3u);
  // The members were added as 700, 3, 256 and lie in different leaves; the walk must still give
  // ascending order.
  EXPECT_EQ(members_of(m), (std::vector<std::uint32_t>{3, 256, 700}));

  EXPECT_TRUE(remove_member(m, 700));
  EXPECT_FALSE(remove_member(m, 700));
  EXPECT_EQ(m.members.chunk_at(2), nullptr);  // the emptied leaf went
  EXPECT_EQ(m.member_count, 2u);
}

TEST(GroupDirectory, AChangedRecordLeavesTheSnapshotsRecord) {
  GroupDirectory d = empty_group_directory();
  const GroupAddress g = *insert_group(d, "g");
  add_member(group_record_mut(d, g)->node_members, 5);
  const GroupDirectory snapshot = d;

  // The snapshot shares this record until now, so asking for it mutably has to detach it first;
  // otherwise member 6 would show up in the snapshot as well.
  add_member(group_record_mut(d, g)->node_members, 6);
  EXPECT_EQ(members_of((*group_at(snapshot, g))->node_members), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ((*group_at(snapshot, g))->node_members.member_count, 1u);
  EXPECT_EQ(members_of((*group_at(d, g))->node_members), (std::vector<std::uint32_t>{5, 6}));
}

TEST(GroupDirectory, KeyHashesComeInAddressOrder) {
  GroupDirectory d = empty_group_directory();
  d.next_group_address.value = 300;
  insert_group(d, "late");
  // Moving the counter back puts the later insert at the lower address, so address order and
  // insertion order disagree: 5 must come before 300.
  d.next_group_address.value = 5;
  insert_group(d, "early");
  const auto pairs = group_key_hashes(d);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second.value, 5u);
  EXPECT_EQ(pairs[1].second.value, 300u);
  EXPECT_EQ(pairs[0].first, dictionary_hash(d.dictionary, GroupIndex("early")));
}

}  // namespace
}  // namespace rozodudo
