/*
 * Checks how an attribute schema grows as entities are folded into it one after another. A fold
 * widens an entry's type to cover a new value, and makes the entry an Option when an entity lacks
 * it or when its name turns up after the first entity. The caller passes the flag for the first
 * entity, so the order of calls decides what ends up required. Later tests hold the keep-test, the
 * memo and the inference from lists against plain folds, and validate folded entities against the
 * schema they produced.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/quorvel/schema/schema.hpp"
#include "schema_builders.hpp"

namespace rozodudo {
namespace {

using namespace testing;
using A = AttributeType;

// Folds the maps in order, the first as the first entity.
AttributeSchema fold(std::initializer_list<AttributeMap> maps) {
  AttributeSchema schema;
  // Only the first map may add required entries. Clearing the flag after it makes names that turn
  // up later optional, because an earlier entity lacked them.
  bool first = true;
  for (const AttributeMap& map : maps) {
    update_attribute_schema(schema, map, first);
    first = false;
  }
  return schema;
}

TEST(SchemaFold, WidensAndMakesOptional) {
  struct Row {
    const char* label;
    AttributeSchema folded;
    AttributeSchema expected;
  };
  // The nesting of an expected Union records the order of folding: in "mixed kinds join" the Bool
  // meets the Int first and the String second, so the pair sits inside on the left.
  const Row rows[] = {
      {"first entity decides what is required", fold({attrs({{"a", I(1)}}), attrs({{"b", Value("x")}})}),
       schema_of({{"a", "Option[Int]", A::Continuous}, {"b", "Option[String]", A::Unstructured}})},
      {"int then float", fold({attrs({{"a", I(1)}}), attrs({{"a", Value(2.5)}})}),
       schema_of({{"a", "Union[Int, Float]", A::Continuous}})},
      {"int then null", fold({attrs({{"a", I(1)}}), attrs({{"a", Value()}})}),
       schema_of({{"a", "Option[Int]", A::Continuous}})},
      {"null then int", fold({attrs({{"a", Value()}}), attrs({{"a", I(1)}})}),
       schema_of({{"a", "Option[Int]", A::Continuous}})},
      {"null of a later entity", fold({attrs({}), attrs({{"a", Value()}})}),
       schema_of({{"a", "Option[Null]", A::Unstructured}})},
      {"mixed kinds join", fold({attrs({{"a", Value(true)}}), attrs({{"a", I(1)}}), attrs({{"a", Value("s")}})}),
       schema_of({{"a", "Union[Union[Bool, Int], String]", A::Unstructured}})},
      {"one entity", fold({attrs({{"a", I(1)}, {7, Value(false)}})}),
       schema_of({{"a", "Int", A::Continuous}, {7, "Bool", A::Categorical}})},
  };
  for (const Row& row : rows) EXPECT_EQ(row.folded, row.expected) << row.label;
}

TEST(SchemaFold, FirstEntityStillMakesAbsentEntriesOptional) {
  // Here a schema that already has entries meets an entity flagged as the first. "a" is missing
  // from that entity and turns into Option[Int], "any" and "o" already allow absence and stay as
  // they are, and "b" still enters as a required Int.
  AttributeSchema schema = schema_of({{"a", "Int", A::Continuous}, {"any", "Any"}, {"o", "Option[Bool]"}});
  update_attribute_schema(schema, attrs({{"b", I(1)}}), true);
  EXPECT_EQ(schema, schema_of({{"a", "Option[Int]", A::Continuous},
                               {"any", "Any"},
                               {"o", "Option[Bool]"},
                               {"b", "Int", A::Continuous}}));
}

TEST(SchemaFold, NodeAndEdgeSchemasPerGroup) {
  Schema schema;
  const GroupIndex g = "g";
  update_node_schema(schema, attrs({{"a", I(1)}}), &g, true);
  update_edge_schema(schema, attrs({{"w", Value(0.5)}}), &g, true);
  // A null group pointer selects the ungrouped schema. Its "u" starts as a required String, and
  // the empty entity folded next makes it Option[String] while group g keeps its own entries.
  update_node_schema(schema, attrs({{"u", Value("x")}}), nullptr, true);
  update_node_schema(schema, attrs({}), nullptr, false);
  ASSERT_TRUE(schema.groups.contains(g));
  EXPECT_EQ(schema.groups.at(g).nodes, schema_of({{"a", "Int", A::Continuous}}));
  EXPECT_EQ(schema.groups.at(g).edges, schema_of({{"w", "Float", A::Continuous}}));
  EXPECT_EQ(schema.ungrouped.nodes, schema_of({{"u", "Option[String]", A::Unstructured}}));
  EXPECT_TRUE(schema.ungrouped.edges.empty());
}

// The test that lets a shared schema stay shared says "kept" exactly when
// folding the entity in leaves the schema equal.
TEST(SchemaFold, KeptExactlyWhenTheFoldChangesNothing) {
  // An entity may leave out "o" and "any" without changing this schema, but not "a" or "s"; the
  // rows below vary one of these conditions at a time.
  const AttributeSchema schema = schema_of({{"a", "Int", A::Continuous},
                                            {"o", "Option[Float]", A::Continuous},
                                            {"any", "Any"},
                                            {"s", "Union[Int, String]", A::Unstructured}});
  const AttributeSchema optional_only = schema_of({{"o", "Option[Float]", A::Continuous}, {"any", "Any"}});
  const AttributeSchema empty;
  struct Row {
    const char* label;
    const AttributeSchema* schema;
    AttributeMap attributes;
    bool kept;
  };
  const Row rows[] = {
      {"same kinds", &schema, attrs({{"a", I(1)}, {"s", Value("x")}}), true},
      {"a member of a union", &schema, attrs({{"a", I(1)}, {"s", I(2)}, {"o", Value(0.5)}}), true},
      {"null into an option", &schema, attrs({{"a", I(1)}, {"s", I(2)}, {"o", Value()}}), true},
      {"required one missing", &schema, attrs({{"s", I(2)}}), false},
      {"widened", &schema, attrs({{"a", Value(0.5)}, {"s", I(2)}}), false},
      {"null into a required one", &schema, attrs({{"a", Value()}, {"s", I(2)}}), false},
      {"new name", &schema, attrs({{"a", I(1)}, {"s", I(2)}, {"n", I(3)}}), false},
      {"nothing, only optional entries", &optional_only, attrs({}), true},
      {"nothing, a required entry", &schema, attrs({}), false},
      {"nothing into an empty schema", &empty, attrs({}), true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(attribute_schema_kept(*row.schema, row.attributes), row.kept) << row.label;
    // The keep-test takes no flag for the first entity, so its answer has to hold for both values.
    // The flag decides whether a new name enters as required or optional, and a new name alters
    // the schema either way.
    for (bool first : {false, true}) {
      AttributeSchema folded = *row.schema;
      update_attribute_schema(folded, row.attributes, first);
      EXPECT_EQ(folded == *row.schema, row.kept) << row.label << " first " << first;
    }
  }
  // A group the schema lacks would be created, so it is never kept.
  const GroupIndex g = "g";
  EXPECT_FALSE(edge_schema_kept(Schema(), attrs({}), &g));
  EXPECT_TRUE(edge_schema_kept(Schema(), attrs({}), nullptr));
}

// A run of folds that keeps its counts of required entries in a memo leaves
// the schema that folding without it leaves, step by step: entries made
// required by a first entity, widened to Any, nulled, dropped and readded.
TEST(SchemaFold, MemoLeavesTheSchemaThatFoldingWithoutItLeaves) {
  const std::vector<std::pair<AttributeMap, bool>> run = {
      {attrs({{"a", I(1)}, {"b", Value("x")}, {"c", Value(0.5)}}), true},
      {attrs({{"a", I(2)}, {"b", Value("y")}, {"c", Value(1.5)}}), false},
      {attrs({{"a", I(3)}, {"b", Value("z")}, {"c", Value(2.5)}}), false},  // nothing to make optional
      {attrs({{"a", I(4)}, {"c", Value(0.5)}}), false},                     // "b" becomes optional
      {attrs({{"a", I(5)}, {"c", I(1)}}), false},                           // "c" widens, stays required
      {attrs({{"a", Value()}, {"c", I(1)}}), false},                        // "a" nulled
      {attrs({{"c", I(2)}, {"d", Value(true)}}), false},                    // a new name, optional
      {attrs({{"c", I(3)}}), false},
      {attrs({{"b", I(1)}}), false},  // "c", the last required one, becomes optional
      {attrs({}), false},
  };
  const GroupIndex g = "g";
  // The null pointer runs the folds on the ungrouped schema, and g runs them on a group that the
  // first fold has to create.
  for (const GroupIndex* group : {static_cast<const GroupIndex*>(nullptr), &g}) {
    Schema plain;
    Schema memoised;
    // One memo serves both the node and the edge folds of a schema, so counts mixed up between the
    // two would show as a difference. It starts afresh with each new schema, whose entries it
    // counts.
    FoldMemo memo;
    for (std::size_t i = 0; i < run.size(); ++i) {
      update_node_schema(plain, run[i].first, group, run[i].second);
      update_node_schema(memoised, run[i].first, group, run[i].second, &memo);
      // Edges take the run backwards. The entity flagged as first is then the empty one, so edge
      // names enter later and are optional from the start, while the node folds begin with three
      // required entries.
      update_edge_schema(plain, run[run.size() - 1 - i].first, group, i == 0);
      update_edge_schema(memoised, run[run.size() - 1 - i].first, group, i == 0, &memo);
      // Comparing after each step stops the test at the first fold where the two differ, before
      // later widening could hide it.
      ASSERT_EQ(memoised, plain) << "step " << i;
    }
  }
}

TEST(SchemaFold, InferGroupSchemaFoldsBothLists) {
  // Each list has its own first entity: "b" is missing from the second node and becomes
  // Option[Bool], while "w" comes from the first edge and stays a required Float.
  std::vector<AttributeMap> nodes = {attrs({{"a", I(1)}, {"b", Value(true)}}), attrs({{"a", I(2)}})};
  std::vector<AttributeMap> edges = {attrs({{"w", Value(1.5)}})};
  GroupSchema inferred = infer_group_schema(nodes, edges);
  EXPECT_EQ(inferred.nodes, schema_of({{"a", "Int", A::Continuous}, {"b", "Option[Bool]", A::Categorical}}));
  EXPECT_EQ(inferred.edges, schema_of({{"w", "Float", A::Continuous}}));
  EXPECT_EQ(infer_group_schema({}, {}), GroupSchema());
}

// A folded schema admits every entity that was folded into it.
TEST(SchemaFold, FoldedSchemaAdmitsItsEntities) {
  // "a" goes from Int to Float to absent, "b" from String to absent to Bool, and "c" arrives late
  // as a null. The closing empty entity can pass only if no entry is left required.
  std::vector<AttributeMap> maps = {
      attrs({{"a", I(1)}, {"b", Value("x")}}),
      attrs({{"a", Value(2.5)}, {"c", Value()}}),
      attrs({{"b", Value(true)}, {"c", I(3)}}),
      attrs({}),
  };
  GroupSchema inferred = infer_group_schema(maps, {});
  for (std::size_t i = 0; i < maps.size(); ++i)
    EXPECT_TRUE(validate_node(inferred, NodeIndex(static_cast<int64_t>(i)), maps[i]).ok()) << i;
}

}  // namespace
}  // namespace rozodudo
