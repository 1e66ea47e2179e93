/*
 * Exercises a directory that keeps one column per attribute name in a sorted list, integer names
 * before text names, with each column a chunk tree of values by address. attribute_directory_set
 * adds a missing column in its sorted place, and lookups find the name first and then the address
 * within that column. Emptying goes from the inside out: the value, then the tree path, then
 * prune_empty_columns for the column itself. Copies share their columns until one of them is
 * written.
 */
#include "core/quorvel/state/attribute_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace rozodudo {
namespace {

Value int_value(std::int64_t v) { return Value(std::in_place_type<std::int64_t>, v); }
AttributeName int_name(std::int64_t v) { return AttributeName(v); }

std::vector<AttributeName> names_of(const AttributeDirectory& d) {
  std::vector<AttributeName> out;
  // Names are taken in stored order without sorting, so comparisons against the result test the
  // order of the directory itself.
  for (const auto& [name, column] : d.attributes) out.push_back(name);
  return out;
}

AttributeDirectory directory_with(std::initializer_list<AttributeName> names) {
  AttributeDirectory d;
  // The value at address 0 keeps the column from being empty, so prune_empty_columns leaves it in
  // place.
  for (const AttributeName& n : names) attribute_directory_set(d, n, 0, int_value(1));
  return d;
}

TEST(AttributeDirectory, ColumnsComeInNameOrder) {
  AttributeDirectory d;
  attribute_directory_set(d, AttributeName("b"), 3, int_value(1));
  attribute_directory_set(d, int_name(3), 3, int_value(2));
  attribute_directory_set(d, AttributeName("a"), 3, int_value(3));
  EXPECT_EQ(names_of(d), (std::vector<AttributeName>{int_name(3), "a", "b"}));

  attribute_directory_set(d, AttributeName("1"), 0, int_value(4));
  attribute_directory_set(d, int_name(1), 0, int_value(5));
  EXPECT_EQ(names_of(d), (std::vector<AttributeName>{int_name(1), int_name(3), "1", "a", "b"}));
  // The integer 1 and the text "1" are separate names, so each has its own column and value.
  EXPECT_TRUE(value_eq(*attribute_value_by_name(d, int_name(1), 0), int_value(5)));
  EXPECT_TRUE(value_eq(*attribute_value_by_name(d, AttributeName("1"), 0), int_value(4)));
}

// The search agrees with a plain lower bound over every kind of name.
TEST(AttributeDirectory, PositionsOfPresentAndMissingNames) {
  const AttributeDirectory d = directory_with({int_name(-1), int_name(5), "", "a", "ab", "b"});
  const std::vector<AttributeName> probes = {int_name(-9), int_name(-1), int_name(0), int_name(5), int_name(99),
                                             "", "0", "a", "aa", "ab", "abc", "b", "c"};
  const std::vector<AttributeName> names = names_of(d);
  for (const AttributeName& probe : probes) {
    const auto lower = std::lower_bound(names.begin(), names.end(), probe);
    // Take the probe "aa": it sorts between "a" at 3 and "ab" at 4, so the position is 4 and found
    // is false. A missing name gets the place where it would be inserted.
    const AttributePosition at = attribute_position(d, probe);
    EXPECT_EQ(at.position, lower - names.begin()) << identifier_to_string(probe);
    EXPECT_EQ(at.found, lower != names.end() && *lower == probe) << identifier_to_string(probe);
  }
  EXPECT_EQ(attribute_position(AttributeDirectory{}, "a").position, 0u);
  EXPECT_FALSE(attribute_position(AttributeDirectory{}, "a").found);
  // An integer among texts lands before them; a text among integers after them.
  EXPECT_EQ(attribute_position(directory_with({"x", "y"}), int_name(7)).position, 0u);
  EXPECT_EQ(attribute_position(directory_with({int_name(1), int_name(2)}), "x").position, 2u);
}

TEST(AttributeDirectory, NullIsAValueAndAbsentIsNone) {
  AttributeDirectory d;
  attribute_directory_set(d, "n", 300, Value());
  ASSERT_EQ(d.attributes.size(), 1u);
  auto got = attribute_value_by_name(d, "n", 300);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_null());
  // Address 300 is slot 44 of chunk 1, with 256 slots to a chunk. Address 301 falls in that same
  // chunk with its slot unset, 70000 falls in chunk 273, beyond the height of this tree, and "m"
  // has no column at all.
  EXPECT_FALSE(attribute_value_by_name(d, "n", 301));
  EXPECT_FALSE(attribute_value_by_name(d, "n", 70000));
  EXPECT_FALSE(attribute_value_by_name(d, "m", 300));
}

TEST(AttributeDirectory, PruningDropsEmptiedColumns) {
  AttributeDirectory d = directory_with({"a", "b", "c"});
  attribute_directory_set(d, "c", 5000, int_value(9));
  AttributeColumn& b = d.attributes[1].second;
  AttributeChunk* leaf = b.chunk_at_mut(0);
  ASSERT_TRUE(attribute_chunk_remove(*leaf, 0));
  ASSERT_TRUE(attribute_chunk_is_empty(*leaf));
  // The tree drops a leaf without looking at its contents, so the leaf has to be empty before this
  // call.
  ASSERT_TRUE(b.prune_empty_path(0));
  prune_empty_columns(d);
  EXPECT_EQ(names_of(d), (std::vector<AttributeName>{"a", "c"}));
  EXPECT_EQ(attribute_position(d, "c").position, 1u);
  EXPECT_TRUE(value_eq(*attribute_value_by_name(d, "c", 5000), int_value(9)));
}

// Names added at once land where adding them one at a time puts them; present
// names and repeats add nothing, and the columns there keep their values.
TEST(AttributeDirectory, ColumnsAddedAtOnceStandInNameOrder) {
  AttributeDirectory d = directory_with({int_name(2), "b", "d"});
  const std::vector<AttributeName> names = {"e", "b", int_name(9), "a", "e", "c", int_name(-1), "d"};
  // The pointers refer into names, so it must outlive the calls below. It is unsorted, repeats
  // "e", and holds "b" and "d", which the directory already has.
  std::vector<const AttributeName*> given;
  for (const AttributeName& n : names) given.push_back(&n);
  EXPECT_TRUE(add_attribute_columns(d, given));
  EXPECT_EQ(names_of(d), (std::vector<AttributeName>{int_name(-1), int_name(2), int_name(9), "a", "b", "c", "d", "e"}));
  EXPECT_TRUE(value_eq(*attribute_value_by_name(d, "b", 0), int_value(1)));
  EXPECT_TRUE(value_eq(*attribute_value_by_name(d, int_name(2), 0), int_value(1)));
  EXPECT_TRUE(d.attributes[0].second.empty());
  EXPECT_FALSE(add_attribute_columns(d, given));
  EXPECT_FALSE(add_attribute_columns(d, {}));
  // By maps: every name of every map, once.
  AttributeMap first{{AttributeName("z"), int_value(1)}, {AttributeName("a"), int_value(2)}};
  AttributeMap second{{AttributeName("y"), int_value(1)}, {AttributeName("z"), int_value(3)}};
  EXPECT_TRUE(add_attribute_columns_of(d, [&](auto&& f) {
    f(first);
    f(second);
  }));
  EXPECT_EQ(names_of(d).size(), 10u);
  EXPECT_EQ(attribute_position(d, "y").position, 8u);
  // Only the names of the maps were used, not their values: the seven added columns are still
  // empty and go, even "a", which has a value in the first map.
  prune_empty_columns(d);
  EXPECT_EQ(names_of(d), (std::vector<AttributeName>{int_name(2), "b", "d"}));
}

TEST(AttributeDirectory, PositionsNotInASet) {
  const AttributeDirectory d = directory_with({int_name(2), "a", "b", "c"});
  EXPECT_EQ(positions_not_in(d, std::set<AttributeName>{}), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // The set covers integer 2 at position 0 and "b" at 2, which leaves 1 and 3; "zz" names no
  // column and changes nothing.
  EXPECT_EQ(positions_not_in(d, std::set<AttributeName>{"b", int_name(2), "zz"}), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(positions_not_in(d, std::set<AttributeName>{"2"}), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(AttributeDirectory, CopiesShareColumnsUntilWritten) {
  AttributeDirectory old_dir = directory_with({"a", "b"});
  AttributeDirectory copy = old_dir;
  EXPECT_EQ(copy.attributes[0].second.root.identity(), old_dir.attributes[0].second.root.identity());

  attribute_directory_set(copy, "a", 0, int_value(42));
  // This name sorts after "b", so positions 0 and 1 below still mean the same names in both
  // directories.
  attribute_directory_set(copy, "new", 1, int_value(7));
  EXPECT_TRUE(value_eq(*attribute_value_by_name(old_dir, "a", 0), int_value(1)));
  EXPECT_TRUE(value_eq(*attribute_value_by_name(copy, "a", 0), int_value(42)));
  EXPECT_FALSE(attribute_value_by_name(old_dir, "new", 1));
  EXPECT_EQ(old_dir.attributes.size(), 2u);
  // The column written to was copied; the other is still shared.
  EXPECT_NE(copy.attributes[0].second.root.identity(), old_dir.attributes[0].second.root.identity());
  EXPECT_EQ(copy.attributes[1].second.root.identity(), old_dir.attributes[1].second.root.identity());
}

}  // namespace
}  // namespace rozodudo
