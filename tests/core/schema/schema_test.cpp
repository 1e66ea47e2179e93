/*
 * Tests the parts that schemas are built from: attribute types derived from data types, edits made
 * to a Schema, and the shared map behind its groups. Attribute types are first inferred, checked
 * and merged on their own; the edit tests then show the same rules at work inside a Schema. A null
 * or omitted group pointer sends an edit to the ungrouped schema, any other pointer to the schema
 * of that group. The last test drives the map and a std::map with the same random writes and
 * compares them.
 */
#include "core/quorvel/schema/schema.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/quorvel/schema/shared_map.hpp"
#include "schema_builders.hpp"

namespace rozodudo {
namespace {

using namespace testing;
using A = AttributeType;

TEST(AttributeTypes, Names) {
  EXPECT_EQ(attribute_type_name(A::Categorical), "Categorical");
  EXPECT_EQ(attribute_type_name(A::Continuous), "Continuous");
  EXPECT_EQ(attribute_type_name(A::Temporal), "Temporal");
  EXPECT_EQ(attribute_type_name(A::Unstructured), "Unstructured");
  EXPECT_EQ(schema_type_name(SchemaType::Inferred), "Inferred");
  EXPECT_EQ(schema_type_name(SchemaType::Provided), "Provided");
}

TEST(AttributeTypes, InferredFromDataTypes) {
  struct Row {
    std::string_view type;
    AttributeType inferred;
  };
  // Options are looked through and the sides of a Union are combined, so Option[Option[Union[Int,
  // Option[Float]]]] comes down to Int with Float, both Continuous.
  const Row rows[] = {
      {"Bool", A::Categorical},
      {"Int", A::Continuous},
      {"Float", A::Continuous},
      {"DateTime", A::Temporal},
      {"Duration", A::Temporal},
      {"String", A::Unstructured},
      {"Null", A::Unstructured},
      {"Any", A::Unstructured},
      {"Union[Int, DateTime]", A::Unstructured},
      {"Union[Int, Float]", A::Continuous},
      {"Union[Bool, Int]", A::Categorical},
      {"Union[Bool, String]", A::Unstructured},
      {"Option[Duration]", A::Temporal},
      {"Option[Option[Union[Int, Option[Float]]]]", A::Continuous},
      // Joins follow the nesting: (Int with DateTime) first, then with Bool.
      {"Union[Union[Int, DateTime], Bool]", A::Unstructured},
      {"Union[Int, Union[DateTime, Bool]]", A::Categorical},
  };
  for (const Row& row : rows) EXPECT_EQ(infer_attribute_type(T(row.type)), row.inferred) << row.type;
}

TEST(AttributeTypes, CombineIsSymmetric) {
  // The combination is symmetric but not associative, so nested unions can't be regrouped:
  // Continuous with Temporal gives Unstructured, which stays Unstructured when Categorical joins,
  // whereas Temporal with Categorical gives Categorical, which stays so when Continuous joins.
  const AttributeType all[] = {A::Categorical, A::Continuous, A::Temporal, A::Unstructured};
  // Rows and columns in the order of `all`.
  const AttributeType expected[4][4] = {
      {A::Categorical, A::Categorical, A::Categorical, A::Unstructured},
      {A::Categorical, A::Continuous, A::Unstructured, A::Unstructured},
      {A::Categorical, A::Unstructured, A::Temporal, A::Unstructured},
      {A::Unstructured, A::Unstructured, A::Unstructured, A::Unstructured},
  };
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(combine_attribute_types(all[i], all[j]), expected[i][j]) << i << j;
}

TEST(AttributeTypes, CheckAgainstDataTypes) {
  struct Row {
    std::string_view type;
    AttributeType attribute_type;
    int refusal;  // discriminant of the refusal, -1 when accepted
  };
  // Each member of a Union has to fit: Union[Int, Bool] is refused as Continuous because of its
  // Bool. Null fits anywhere, but Any does not, since it could hold a value of another kind. The
  // refusals for Continuous and Temporal carry different discriminants, 8 and 9.
  const Row rows[] = {
      {"Option[Union[Int, Null]]", A::Continuous, -1},
      {"Union[Int, Float]", A::Continuous, -1},
      {"Null", A::Continuous, -1},
      {"Any", A::Continuous, 8},
      {"String", A::Continuous, 8},
      {"Union[Int, Bool]", A::Continuous, 8},
      {"Option[DateTime]", A::Continuous, 8},
      {"Union[DateTime, Duration]", A::Temporal, -1},
      {"Option[Null]", A::Temporal, -1},
      {"String", A::Temporal, 9},
      {"Any", A::Temporal, 9},
      {"Union[DateTime, Int]", A::Temporal, 9},
  };
  for (const Row& row : rows) {
    auto result = check_attribute_type(T(row.type), row.attribute_type);
    if (row.refusal < 0) {
      EXPECT_TRUE(result.ok()) << row.type;
    } else {
      // The assertion has to come first, because the error may only be read from a result that was
      // refused.
      ASSERT_FALSE(result.ok()) << row.type;
      EXPECT_EQ(result.error().discriminant(), row.refusal) << row.type;
    }
  }
  // Categorical and Unstructured put no condition on the data type, so even Any and mixed unions
  // pass.
  for (std::string_view type : {"String", "Int", "Any", "Null", "Union[Bool, Option[Duration]]"}) {
    EXPECT_TRUE(check_attribute_type(T(type), A::Categorical).ok()) << type;
    EXPECT_TRUE(check_attribute_type(T(type), A::Unstructured).ok()) << type;
  }
}

TEST(AttributeTypes, NewEntriesAreChecked) {
  auto refused = attribute_data_type_new(T("String"), A::Continuous);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Continuous attribute must be of (sub-)type `Int` or `Float`.");
  refused = attribute_data_type_new(T("Int"), A::Temporal);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Temporal attribute must be of (sub-)type `DateTime` or `Duration`.");

  auto made = attribute_data_type_new(T("Option[Float]"), A::Continuous);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value(), (AttributeDataType{T("Option[Float]"), A::Continuous}));
  // The sides of the Union are swapped on purpose: data types compare equal whichever side a
  // member stands on.
  EXPECT_EQ(inferred_attribute_data_type(T("Union[Int, Float]")),
            (AttributeDataType{T("Union[Float, Int]"), A::Continuous}));
}

TEST(AttributeTypes, MergeWidensEntries) {
  struct Row {
    std::string_view target;
    AttributeType target_type;
    std::string_view other;
    AttributeType other_type;
    std::string_view merged;
    AttributeType merged_type;
  };
  // A bare Null on either side turns the other type into an Option and leaves its attribute type
  // alone. Otherwise the two attribute types are combined, as with DateTime and Int, where
  // Temporal and Continuous give Unstructured. Equal data types stay as they are, but their
  // attribute types are still combined: Int as Categorical with Int as Continuous ends up
  // Categorical.
  const Row rows[] = {
      {"Null", A::Unstructured, "Int", A::Continuous, "Option[Int]", A::Continuous},
      {"Int", A::Continuous, "Null", A::Unstructured, "Option[Int]", A::Continuous},
      {"Int", A::Continuous, "Float", A::Continuous, "Union[Int, Float]", A::Continuous},
      {"Int", A::Continuous, "Bool", A::Categorical, "Union[Int, Bool]", A::Categorical},
      {"DateTime", A::Temporal, "Int", A::Continuous, "Union[DateTime, Int]", A::Unstructured},
      {"Int", A::Categorical, "Int", A::Continuous, "Int", A::Categorical},
      // Only a bare Null hands over the attribute type.
      {"Option[Null]", A::Unstructured, "Int", A::Continuous, "Option[Option[Int]]", A::Unstructured},
      // Shared options are peeled first, so the inner Null wraps once more.
      {"Option[Int]", A::Continuous, "Option[Null]", A::Unstructured, "Option[Option[Int]]", A::Unstructured},
  };
  for (const Row& row : rows) {
    AttributeDataType target{T(row.target), row.target_type};
    merge_attribute_data_type(target, AttributeDataType{T(row.other), row.other_type});
    // The displayed text is compared rather than the data type, because equality ignores the sides
    // of a Union and would not pin their order.
    EXPECT_EQ(data_type_display(target.data_type), row.merged) << row.target << " + " << row.other;
    EXPECT_EQ(target.attribute_type, row.merged_type) << row.target << " + " << row.other;
  }
}

TEST(AttributeTypes, DeepDataTypesNeedNoRecursion) {
  // With a million nested options, a walk that called itself once per level would need a million
  // stack frames. The Union at the core makes sure that the walk really gets there, since the
  // answers depend on it.
  DataType deep = DataType::options_around(T("Union[Int, Float]"), 1'000'000);
  EXPECT_EQ(infer_attribute_type(deep), A::Continuous);
  EXPECT_TRUE(check_attribute_type(deep, A::Continuous).ok());
  EXPECT_FALSE(check_attribute_type(deep, A::Temporal).ok());
}

TEST(SchemaEdits, AddAndRemoveGroups) {
  Schema schema;
  GroupSchema first;
  first.nodes = schema_of({{"a", "Int"}});
  ASSERT_TRUE(add_group(schema, "g", first).ok());
  // The second group is empty while the first has an entry, so the comparison with `first` below
  // would reveal an overwrite by the refused call.
  auto again = add_group(schema, "g", GroupSchema{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Group with index `\"g\"` already exists in the schema");
  EXPECT_EQ(schema.groups.at("g"), first);

  Schema before = schema;
  // Removing a group that doesn't exist is no error and leaves the schema equal.
  remove_group(schema, 5);
  EXPECT_EQ(schema, before);
  remove_group(schema, "g");
  EXPECT_TRUE(schema.groups.empty());
}

TEST(SchemaEdits, SetCreatesTheGroupSchemaAndReplacesEntries) {
  Schema schema;
  const GroupIndex g = 3;
  ASSERT_TRUE(set_node_attribute(schema, "a", T("Int"), A::Continuous, &g).ok());
  ASSERT_EQ(schema.groups.size(), 1u);
  EXPECT_EQ(schema.groups.at(g).nodes, schema_of({{"a", "Int", A::Continuous}}));
  EXPECT_TRUE(schema.groups.at(g).edges.empty());

  // Setting replaces both the data type and the attribute type. Had it widened the entry as an
  // update does, the result would be a Union of Int and String.
  ASSERT_TRUE(set_node_attribute(schema, "a", T("String"), A::Categorical, &g).ok());
  EXPECT_EQ(schema.groups.at(g).nodes, schema_of({{"a", "String", A::Categorical}}));

  ASSERT_TRUE(set_edge_attribute(schema, "w", T("Float"), A::Continuous).ok());
  EXPECT_EQ(schema.ungrouped.edges, schema_of({{"w", "Float", A::Continuous}}));
  EXPECT_TRUE(schema.ungrouped.nodes.empty());
}

TEST(SchemaEdits, RefusedEditsChangeNothing) {
  Schema schema;
  const GroupIndex g = "new";
  // The copy is taken while the schema has no groups, so an edit that created group "new" before
  // running its check would fail the comparison at the end.
  Schema before = schema;
  EXPECT_FALSE(set_node_attribute(schema, "a", T("String"), A::Continuous, &g).ok());
  EXPECT_FALSE(set_edge_attribute(schema, "a", T("Int"), A::Temporal, &g).ok());
  EXPECT_FALSE(update_node_attribute(schema, "a", T("Any"), A::Temporal, &g).ok());
  EXPECT_FALSE(update_edge_attribute(schema, "a", T("Bool"), A::Continuous).ok());
  EXPECT_EQ(schema, before);
}

TEST(SchemaEdits, UpdateInsertsOrWidens) {
  Schema schema;
  const GroupIndex g = "g";
  // An update of an absent name inserts the type as given, without an Option. Float then widens it
  // to Union[Int, Float], and the bare Null wraps that in an Option while the entry stays
  // Continuous.
  ASSERT_TRUE(update_node_attribute(schema, "a", T("Int"), A::Continuous, &g).ok());
  ASSERT_TRUE(update_node_attribute(schema, "a", T("Float"), A::Continuous, &g).ok());
  ASSERT_TRUE(update_node_attribute(schema, "a", T("Null"), A::Unstructured, &g).ok());
  EXPECT_EQ(schema.groups.at(g).nodes, schema_of({{"a", "Option[Union[Int, Float]]", A::Continuous}}));

  ASSERT_TRUE(update_edge_attribute(schema, "b", T("Bool"), A::Categorical).ok());
  ASSERT_TRUE(update_edge_attribute(schema, "b", T("Int"), A::Continuous).ok());
  EXPECT_EQ(schema.ungrouped.edges, schema_of({{"b", "Union[Bool, Int]", A::Categorical}}));
}

TEST(SchemaEdits, RemoveAttributes) {
  Schema schema;
  const GroupIndex g = 1, absent = 2;
  ASSERT_TRUE(set_node_attribute(schema, "a", T("Int"), A::Continuous, &g).ok());
  ASSERT_TRUE(set_edge_attribute(schema, "a", T("Int"), A::Continuous, &g).ok());
  Schema before = schema;
  // None of these three calls finds anything: the group is absent, the name is unknown, or, with
  // no group given, the search goes to the ungrouped schema and not to group g. Removal must not
  // create the absent group on the way.
  remove_node_attribute(schema, "a", &absent);
  remove_edge_attribute(schema, "zzz", &g);
  remove_node_attribute(schema, "a");
  EXPECT_EQ(schema, before);
  EXPECT_FALSE(schema.groups.contains(absent));

  // Nodes and edges have separate entries, so the edge "a" outlives the node "a". The group itself
  // stays in the schema even after both its maps are empty.
  remove_node_attribute(schema, "a", &g);
  EXPECT_TRUE(schema.groups.at(g).nodes.empty());
  EXPECT_EQ(schema.groups.at(g).edges.size(), 1u);
  remove_edge_attribute(schema, "a", &g);
  EXPECT_TRUE(schema.groups.at(g).edges.empty());
}

TEST(SchemaRecords, EqualityIgnoresInsertionOrderAndUnionSides) {
  Schema a;
  Schema b;
  // The two schemas get the same content in opposite order, and "x" has the sides of its Union
  // swapped.
  ASSERT_TRUE(set_node_attribute(a, "x", T("Union[Int, Float]"), A::Continuous).ok());
  ASSERT_TRUE(set_node_attribute(a, "y", T("String"), A::Unstructured, nullptr).ok());
  ASSERT_TRUE(add_group(a, 1, GroupSchema{}).ok());
  ASSERT_TRUE(add_group(b, 1, GroupSchema{}).ok());
  ASSERT_TRUE(set_node_attribute(b, "y", T("String"), A::Unstructured).ok());
  ASSERT_TRUE(set_node_attribute(b, "x", T("Union[Float, Int]"), A::Continuous).ok());
  EXPECT_EQ(a, b);

  // The schema type takes part in equality; it is put back afterwards so that the next difference
  // comes from the extra edge entry alone.
  b.schema_type = SchemaType::Provided;
  EXPECT_NE(a, b);
  b.schema_type = SchemaType::Inferred;
  ASSERT_TRUE(set_edge_attribute(b, "x", T("Int"), A::Continuous, nullptr).ok());
  EXPECT_NE(a, b);
  Schema c = a;
  // Group 1 has no entries, yet a schema with an empty group differs from one without the group.
  remove_group(c, 1);
  EXPECT_NE(a, c);
  EXPECT_EQ(Schema().schema_type, SchemaType::Inferred);
}

// The group schemas' map against an ordered map under random writes, with
// copies taken along the way: a write must never show through another copy,
// and every copy must keep finding, iterating and comparing what it held.
TEST(SharedIdentifierMap, CopiesStayApartUnderRandomWrites) {
  using Map = SharedIdentifierMap<int>;
  using Reference = std::map<Identifier, int>;
  // The fixed seed repeats the same sequence of operations on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(17);
  // Both kinds of identifier are mixed in one map: 3 gives the string "g3", while 4 gives the
  // integer 4.
  auto key_of = [](unsigned k) {
    return k % 3 == 0 ? Identifier(std::string("g").append(std::to_string(k))) : Identifier(int64_t(k));
  };
  // The comparison goes both ways. Iterating the map finds entries that are doubled, surplus or
  // wrong, and looking up each key of the reference finds entries that iteration shows but a
  // search misses.
  auto check = [](const Map& map, const Reference& reference) {
    ASSERT_EQ(map.size(), reference.size());
    std::set<Identifier> seen;
    for (const auto& [key, value] : map) {
      ASSERT_TRUE(seen.insert(key).second) << "listed twice";
      auto it = reference.find(key);
      ASSERT_NE(it, reference.end());
      EXPECT_EQ(value, it->second);
    }
    EXPECT_EQ(seen.size(), reference.size());
    for (const auto& [key, value] : reference) {
      ASSERT_TRUE(map.contains(key));
      EXPECT_EQ(map.find(key)->second, value);
    }
  };

  Map map;
  Reference reference;
  std::vector<std::pair<Map, Reference>> copies;
  for (int step = 0; step < 20'000; ++step) {
    // Key and value are drawn before the operation is chosen, so both maps get the same ones. Four
    // of the six outcomes below write and two erase, which makes keys come and go during the run.
    const Identifier key = key_of(rng() % 3'000);
    const int value = static_cast<int>(rng() % 1'000);
    switch (rng() % 6) {
      case 0: map[key] = value; reference[key] = value; break;
      case 1: EXPECT_EQ(map.emplace(key, value), reference.emplace(key, value).second); break;
      case 2: map.insert_or_assign(key, value); reference.insert_or_assign(key, value); break;
      case 3:
        // find_mut gives null for an absent key, so neither side gains an entry here. The pointer
        // writes straight into the map's storage, which must no longer be shared with a copy by
        // then.
        if (int* held = map.find_mut(key)) *held += value;
        if (auto it = reference.find(key); it != reference.end()) it->second += value;
        break;
      default: EXPECT_EQ(map.erase(key), reference.erase(key)); break;
    }
    // This takes 20 copies, after steps 0, 1000 and so on up to 19000, each paired with what the
    // reference held at that moment.
    if (step % 1'000 == 0) copies.emplace_back(map, reference);
  }
  check(map, reference);
  for (const auto& [copy, held] : copies) check(copy, held);

  // Equal by content, whatever the hash keys and the order the entries came in.
  Map rebuilt;
  // The entries go in from the highest key to the lowest, a different history from that of `map`,
  // which also went through erasures.
  for (auto it = reference.rbegin(); it != reference.rend(); ++it) rebuilt.emplace(it->first, it->second);
  EXPECT_TRUE(rebuilt == map);
  // This makes a difference whether or not "g0" is present: a held value goes up by one, and an
  // absent key is added.
  rebuilt[key_of(0)] += 1;
  EXPECT_FALSE(rebuilt == map);
  const std::size_t held = rebuilt.size();
  const Map moved = std::move(rebuilt);
  EXPECT_EQ(moved.size(), held);
  EXPECT_TRUE(rebuilt.empty() && rebuilt.begin() == rebuilt.end());  // NOLINT: read after the move on purpose

  // The loop runs over the reference, so no iterator of the map is in use while its entries are
  // erased.
  for (const auto& [key, value] : reference) EXPECT_EQ(map.erase(key), 1u);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_FALSE(map.contains(key_of(3)));
  // The last copy was taken 999 steps before the end; it must still hold its content after the map
  // it came from was emptied.
  check(copies.back().first, copies.back().second);
}

}  // namespace
}  // namespace rozodudo
