/*
 * Checks the text forms of data types and the rules for equality, admission and merging. Most
 * tests take rows of display text, turn them into types with T and compare the outcome as a bool
 * or as text. Equality ignores the order of union members while display keeps it, so a merge
 * result compared as text pins the order as well. The last test repeats the operations on types
 * nested up to a million deep, which it builds from tags because the text parser recurses.
 */
#include "core/quorvel/datatypes/data_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quorvel/datatypes/value.hpp"
#include "data_type_parse.hpp"

namespace rozodudo {
namespace {

using testing::parse_data_type;

DataType T(std::string_view text) { return parse_data_type(text); }

TEST(DataTypeText, DisplayAndDebugForms) {
  // The debug form puts union members in a tuple of their own, hence the doubled parentheses,
  // while an option has a single pair.
  struct Row {
    std::string_view display, debug;
  };
  const Row rows[] = {
      {"String", "String"},
      {"Int", "Int"},
      {"Float", "Float"},
      {"Bool", "Bool"},
      {"DateTime", "DateTime"},
      {"Duration", "Duration"},
      {"Null", "Null"},
      {"Any", "Any"},
      {"Union[Int, Float]", "Union((Int, Float))"},
      {"Option[Union[Int, Float]]", "Option(Union((Int, Float)))"},
      {"Union[Option[Int], Union[String, Null]]", "Union((Option(Int), Union((String, Null))))"},
      {"Union[Union[Int, Float], String]", "Union((Union((Int, Float)), String))"},
      {"Option[Option[Any]]", "Option(Option(Any))"},
  };
  for (const Row& row : rows) {
    // The display text is both input and expected output, so each row is a round trip through the
    // parser and back.
    DataType type = T(row.display);
    EXPECT_EQ(data_type_display(type), row.display);
    EXPECT_EQ(data_type_debug(type), row.debug);
  }
}

TEST(DataTypeText, KindNamesFollowVariantOrder) {
  const char* names[] = {"String", "Int",      "Float", "Bool",  "DateTime",
                         "Duration", "Null", "Any",   "Union", "Option"};
  // The numeric value of each kind is fixed by this order. The array needs one entry for each
  // kind: with a kind added and no name here, the loop would read past its end.
  for (std::size_t k = 0; k < kDataTypeKindCount; ++k)
    EXPECT_EQ(data_type_kind_name(static_cast<DataTypeKind>(k)), names[k]);
}

TEST(DataTypeOfValue, EachValueHasItsOwnKind) {
  struct Row {
    Value value;
    std::string_view type;
  };
  const Row rows[] = {
      {Value("s"), "String"},      {Value(int64_t{1}), "Int"}, {Value(0.5), "Float"},
      {Value(true), "Bool"},       {Value(DateTime{}), "DateTime"}, {Value(Duration{}), "Duration"},
      {Value(), "Null"},
  };
  // Three routes must agree: the type of an owned value, the type of a view of it, and a type
  // built from the kind alone.
  for (const Row& row : rows) {
    EXPECT_EQ(data_type_display(data_type_of_value(row.value)), row.type);
    EXPECT_EQ(data_type_display(data_type_of_value(value_view(row.value))), row.type);
    EXPECT_EQ(data_type_display(unit_data_type(data_type_kind_of_value(row.value))), row.type);
  }
}

TEST(DataTypeMembers, AccessorsReturnSubtrees) {
  DataType type = T("Union[Union[Int, Option[Float]], Option[String]]");
  EXPECT_EQ(data_type_display(type.left()), "Union[Int, Option[Float]]");
  EXPECT_EQ(data_type_display(type.right()), "Option[String]");
  // Step by step, left() gives Union[Int, Option[Float]], right() of that gives Option[Float], and
  // inner() gives Float.
  EXPECT_EQ(data_type_display(type.left().right().inner()), "Float");
  EXPECT_EQ(DataType(type.right().inner()).kind(), DataTypeKind::String);
}

TEST(DataTypeMembers, FromTagsAcceptsExactlyOneType) {
  using K = DataTypeKind;
  // Tags list a type from the outside in, each kind followed by its members. Union takes Int as
  // its first member and then Option, which takes Null, so the four tags are used up exactly.
  std::vector<K> good = {K::Union, K::Int, K::Option, K::Null};
  auto built = DataType::from_tags(good);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(data_type_display(*built), "Union[Int, Option[Null]]");

  // Union needs two complete members, Option one and any other kind none. Running out of tags and
  // having tags left over are both refused.
  const std::vector<std::vector<K>> bad = {
      {},                        // nothing
      {K::Union, K::Int},        // missing right member
      {K::Int, K::Int},          // trailing member
      {K::Option},               // missing inner
      {static_cast<K>(10)},      // unknown kind
  };
  for (const auto& tags : bad) EXPECT_FALSE(DataType::from_tags(tags).has_value());
}

TEST(DataTypeEq, UnionMembersAreUnorderedAtEveryLevel) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  // Swapping members is allowed at each level, but regrouping is not: Union[Union[Int, Float],
  // String] differs from Union[Int, Union[Float, String]]. Repeats count too, so Union[Int, Int]
  // is not Int. The last row has the same four leaves on both sides and still differs, because
  // they are paired differently; comparing sorted leaves would get it wrong.
  const Row rows[] = {
      {"Int", "Int", true},
      {"Int", "Float", false},
      {"Union[Int, Float]", "Union[Float, Int]", true},
      {"Union[Int, Float]", "Union[Int, String]", false},
      {"Option[Union[Int, Float]]", "Option[Union[Float, Int]]", true},
      {"Option[Int]", "Int", false},
      {"Union[Int, Int]", "Int", false},
      {"Union[Union[Int, Float], String]", "Union[String, Union[Float, Int]]", true},
      {"Union[Union[Int, Float], String]", "Union[Int, Union[Float, String]]", false},
      {"Union[Option[Int], Union[Null, Bool]]", "Union[Union[Bool, Null], Option[Int]]", true},
      {"Union[Option[Int], Option[Float]]", "Union[Option[Float], Option[Float]]", false},
      {"Union[Union[Int, Int], Union[Int, Float]]", "Union[Union[Float, Int], Union[Int, Int]]", true},
      {"Union[Union[Int, Int], Union[Float, Float]]", "Union[Union[Int, Float], Union[Int, Float]]", false},
  };
  for (const Row& row : rows) {
    // Each pair is tried both ways round, as equality must not depend on which side comes first.
    EXPECT_EQ(data_type_eq(T(row.a), T(row.b)), row.equal) << row.a << " vs " << row.b;
    EXPECT_EQ(data_type_eq(T(row.b), T(row.a)), row.equal) << row.b << " vs " << row.a;
  }
}

struct ContainsRow {
  std::string_view container, candidate;
  bool admitted;
};

class DataTypeContains : public ::testing::TestWithParam<ContainsRow> {};

// Both data_type_contains and data_type_accepts are held to the same table, so the two must give
// the same answer for each row.
TEST_P(DataTypeContains, FollowsTheCandidateKind) {
  const ContainsRow& row = GetParam();
  EXPECT_EQ(data_type_contains(T(row.container), T(row.candidate)), row.admitted)
      << row.container << " admits " << row.candidate;
  EXPECT_EQ(data_type_accepts(T(row.container), T(row.candidate)), row.admitted);
}

// A union candidate is compared with the whole container, not with its members: Union[Int,
// Union[Float, String]] refuses Union[Float, String]. Options around the container are stripped
// for a plain or union candidate but not for an option: Option[Option[Union[Int, Float]]] admits
// Union[Float, Int], while Option[Option[Int]] refuses Option[Int].
INSTANTIATE_TEST_SUITE_P(
    Table, DataTypeContains,
    ::testing::Values(
        ContainsRow{"Option[Int]", "Null", true},
        ContainsRow{"Option[Int]", "Int", true},
        ContainsRow{"Option[Int]", "Float", false},
        ContainsRow{"Union[Int, Float]", "Union[Float, Int]", true},
        ContainsRow{"Union[Int, Union[Float, String]]", "Union[Float, String]", false},
        ContainsRow{"Option[Union[Int, Float]]", "Union[Float, Int]", true},
        ContainsRow{"Option[Option[Union[Int, Float]]]", "Union[Float, Int]", true},
        ContainsRow{"Union[Int, Option[Float]]", "Null", true},
        ContainsRow{"Int", "Any", false},
        ContainsRow{"Null", "Int", false},
        // Plain candidates: looked up through unions and options alike.
        ContainsRow{"Int", "Int", true},
        ContainsRow{"Any", "Int", true},
        ContainsRow{"Any", "Any", true},
        ContainsRow{"Union[String, Option[Union[Bool, Int]]]", "Int", true},
        ContainsRow{"Union[String, Option[Union[Bool, Int]]]", "Float", false},
        ContainsRow{"Option[Any]", "Duration", true},
        ContainsRow{"Union[Int, Any]", "Any", true},
        ContainsRow{"Option[Int]", "Any", false},
        // Null: admitted only by Null, Any, options and unions holding one.
        ContainsRow{"Null", "Null", true},
        ContainsRow{"Any", "Null", true},
        ContainsRow{"Int", "Null", false},
        ContainsRow{"Union[Int, Float]", "Null", false},
        ContainsRow{"Union[Int, Union[Float, Null]]", "Null", true},
        ContainsRow{"Option[String]", "Null", true},
        // Union candidates: only Any or an equal union, options stripped first.
        ContainsRow{"Any", "Union[Int, Float]", true},
        ContainsRow{"Option[Any]", "Union[Int, Float]", true},
        ContainsRow{"Union[Union[Int, Float], String]", "Union[Int, Float]", false},
        ContainsRow{"Union[Any, Int]", "Union[Int, Float]", false},
        ContainsRow{"Union[Int, Float]", "Union[Int, String]", false},
        ContainsRow{"Int", "Union[Int, Int]", false},
        // Option candidates: Any, an equal option, or a union member that admits it.
        ContainsRow{"Any", "Option[Int]", true},
        ContainsRow{"Option[Int]", "Option[Int]", true},
        ContainsRow{"Option[Union[Int, Float]]", "Option[Union[Float, Int]]", true},
        ContainsRow{"Option[Union[Int, Float]]", "Option[Int]", false},
        ContainsRow{"Option[Option[Int]]", "Option[Int]", false},
        ContainsRow{"Option[Any]", "Option[Int]", false},
        ContainsRow{"Union[String, Option[Int]]", "Option[Int]", true},
        ContainsRow{"Union[String, Union[Bool, Any]]", "Option[Int]", true},
        ContainsRow{"Union[Int, Null]", "Option[Int]", false},
        ContainsRow{"Null", "Option[Int]", false},
        ContainsRow{"Int", "Option[Int]", false}));

struct MergeRow {
  std::string_view existing, added, merged;
};

class MergeDataType : public ::testing::TestWithParam<MergeRow> {};

TEST_P(MergeDataType, WidensByTheFirstRuleThatApplies) {
  const MergeRow& row = GetParam();
  // The arguments are not interchangeable. The existing type comes first in a new union, so Int
  // with Float added gives Union[Int, Float].
  DataType merged = merge_data_type(T(row.existing), T(row.added));
  // Display keeps member order, which the rules fix.
  EXPECT_EQ(data_type_display(merged), row.merged) << row.existing << " + " << row.added;
  EXPECT_EQ(data_type_display(merge_data_types(T(row.existing), T(row.added))), row.merged);
}

// For Option[Option[Int]] with Option[Float] added, one option is taken off each side, Option[Int]
// and Float merge into Option[Union[Int, Float]], and the outer option goes back on. Unions are
// not flattened: merging Union[Int, Float] with Union[Int, String] keeps both whole, with Int in
// each. An existing Null wraps whatever is added, even an option, which gives Option[Option[Int]].
INSTANTIATE_TEST_SUITE_P(
    Table, MergeDataType,
    ::testing::Values(MergeRow{"Int", "Int", "Int"},
                      MergeRow{"Int", "Float", "Union[Int, Float]"},
                      MergeRow{"Union[Int, Float]", "Int", "Union[Int, Float]"},
                      MergeRow{"Union[Int, Float]", "String", "Union[Union[Int, Float], String]"},
                      MergeRow{"Int", "Null", "Option[Int]"},
                      MergeRow{"Null", "Int", "Option[Int]"},
                      MergeRow{"Null", "Null", "Null"},
                      MergeRow{"Option[Int]", "Null", "Option[Int]"},
                      MergeRow{"Option[Int]", "Float", "Option[Union[Int, Float]]"},
                      MergeRow{"Int", "Option[Float]", "Option[Union[Int, Float]]"},
                      MergeRow{"Int", "Any", "Any"},
                      MergeRow{"Any", "Int", "Any"},
                      MergeRow{"Null", "Option[Int]", "Option[Option[Int]]"},
                      // Options on both sides merge their inner types.
                      MergeRow{"Option[Int]", "Option[Float]", "Option[Union[Int, Float]]"},
                      MergeRow{"Option[Option[Int]]", "Option[Float]", "Option[Option[Union[Int, Float]]]"},
                      MergeRow{"Option[Int]", "Option[Any]", "Option[Any]"},
                      MergeRow{"Option[Int]", "Any", "Any"},
                      // The existing side stays as it is when it admits the new one.
                      MergeRow{"Union[Float, Int]", "Union[Int, Float]", "Union[Float, Int]"},
                      MergeRow{"Union[Int, Float]", "Union[Int, String]",
                               "Union[Union[Int, Float], Union[Int, String]]"},
                      MergeRow{"Union[Int, Null]", "Option[Int]", "Option[Union[Int, Null]]"},
                      MergeRow{"Union[Int, Float]", "Null", "Option[Union[Int, Float]]"},
                      MergeRow{"Option[Union[Int, Float]]", "Union[Int, Bool]",
                               "Option[Union[Union[Int, Float], Union[Int, Bool]]]"}));

TEST(OptionalDataType, WrapsAllButAnyAndOption) {
  struct Row {
    std::string_view type, optional;
  };
  // Null is wrapped like any other plain type, and so is a union that already holds Null. Only the
  // outermost kind is looked at.
  const Row rows[] = {
      {"Int", "Option[Int]"},
      {"Null", "Option[Null]"},
      {"Any", "Any"},
      {"Option[Int]", "Option[Int]"},
      {"Union[Int, Null]", "Option[Union[Int, Null]]"},
  };
  for (const Row& row : rows) EXPECT_EQ(data_type_display(optional_data_type(T(row.type))), row.optional);
}

// Builds unions nested `depth` deep around Int: at even levels `even` is put
// beside the type so far (on the left when `even_left`), at odd levels `odd` on the other side.
DataType deep_union(std::size_t depth, DataTypeKind even, DataTypeKind odd, bool even_left) {
  using K = DataTypeKind;
  // Tags run from the outside in, but the type grows from the inside out. What goes in front is
  // therefore collected backwards and reversed once, while right-hand members simply follow in
  // order. The work stays linear in the depth, with no copy of the type for each level.
  std::vector<K> prefix_reversed, suffix;
  for (std::size_t i = 0; i < depth; ++i) {
    bool left = (i % 2 == 0) == even_left;
    K member = i % 2 == 0 ? even : odd;
    if (left) {
      // The member goes in before its Union because the list is reversed later, which puts Union
      // first.
      prefix_reversed.push_back(member);
      prefix_reversed.push_back(K::Union);
    } else {
      prefix_reversed.push_back(K::Union);
      suffix.push_back(member);
    }
  }
  // For depth 2 with Float and Bool and even_left set, level 0 adds Float and Union, and level 1
  // adds Union and puts Bool in the suffix. Reversed, with Int and the suffix appended, the tags
  // read Union, Union, Float, Int, Bool, which is Union[Union[Float, Int], Bool].
  std::vector<K> tags(prefix_reversed.rbegin(), prefix_reversed.rend());
  tags.push_back(K::Int);
  tags.insert(tags.end(), suffix.begin(), suffix.end());
  // The result is never empty: there are `depth` unions and `depth` + 1 plain types, which is
  // exactly one complete type.
  return *DataType::from_tags(tags);
}

// Data types from Python or a file can nest without limit; nothing may recurse on depth.
TEST(DataTypeDepth, DeepTypesNeedNoRecursion) {
  using K = DataTypeKind;
  constexpr std::size_t kDepth = 1'000'000;
  constexpr std::size_t kUnionDepth = 100'000;
  DataType deep_option = DataType::options_around(DataType(K::Int), kDepth);
  DataType unions = deep_union(kUnionDepth, K::Float, K::Bool, true);
  DataType mirrored = deep_union(kUnionDepth, K::Float, K::Bool, false);
  EXPECT_EQ(data_type_display(DataType::union_of(DataType(K::Float), DataType(K::Int))), "Union[Float, Int]");
  EXPECT_EQ(data_type_display(deep_union(2, K::Float, K::Bool, true)), "Union[Union[Float, Int], Bool]");

  std::string text = data_type_display(deep_option);
  // Each level adds the eight characters of "Option[]" and the innermost Int adds three, making
  // 8,000,003 in all.
  EXPECT_EQ(text.size(), kDepth * std::string_view("Option[]").size() + 3);
  EXPECT_TRUE(data_type_eq(deep_option, DataType(deep_option)));
  EXPECT_TRUE(data_type_contains(deep_option, DataType(K::Null)));
  // Int sits below a million options, so each of them has to be stripped before the answer is
  // known.
  EXPECT_TRUE(data_type_contains(deep_option, DataType(K::Int)));
  // A refusal has to look at each member on each level, since no early match can end the search.
  EXPECT_FALSE(data_type_contains(unions, DataType(K::String)));

  // The two types have their members on opposite sides at each level, so equality must try the
  // swapped pairing all the way down.
  EXPECT_TRUE(data_type_eq(unions, mirrored));
  // Here Float and Bool change places. The outermost unions already differ, one holding Bool as
  // its plain member and the other Float.
  EXPECT_FALSE(data_type_eq(unions, deep_union(kUnionDepth, K::Bool, K::Float, true)));
  EXPECT_TRUE(data_type_contains(DataType::option_of(unions), mirrored));

  DataType merged = merge_data_type(deep_option, DataType::options_around(DataType(K::Float), kDepth));
  // The options are paired off level by level until Int meets Float. That leaves kDepth options,
  // one Union and two plain types, hence kDepth + 3 tags.
  EXPECT_EQ(merged.tags().size(), kDepth + 3);
  // Only the added side has options this time. Int moves inside all of them to join Float, so the
  // tag count is the same.
  merged = merge_data_type(DataType(K::Int), DataType::options_around(DataType(K::Float), kDepth));
  EXPECT_EQ(merged.tags().size(), kDepth + 3);
  EXPECT_FALSE(data_type_debug(unions).empty());
}

}  // namespace
}  // namespace rozodudo
