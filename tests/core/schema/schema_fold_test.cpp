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
  update_node_schema(schema, attrs({{"u", Value("x")}}), nullptr, true);
  update_node_schema(schema, attrs({}), nullptr, false);
  ASSERT_TRUE(schema.groups.contains(g));
  EXPECT_EQ(schema.groups.at(g).nodes, schema_of({{"a", "Int", A::Continuous}}));
  EXPECT_EQ(schema.groups.at(g).edges, schema_of({{"w", "Float", A::Continuous}}));
  EXPECT_EQ(schema.ungrouped.nodes, schema_of({{"u", "Option[String]", A::Unstructured}}));
  EXPECT_TRUE(schema.ungrouped.edges.empty());
}

TEST(SchemaFold, InferGroupSchemaFoldsBothLists) {
  std::vector<AttributeMap> nodes = {attrs({{"a", I(1)}, {"b", Value(true)}}), attrs({{"a", I(2)}})};
  std::vector<AttributeMap> edges = {attrs({{"w", Value(1.5)}})};
  GroupSchema inferred = infer_group_schema(nodes, edges);
  EXPECT_EQ(inferred.nodes, schema_of({{"a", "Int", A::Continuous}, {"b", "Option[Bool]", A::Categorical}}));
  EXPECT_EQ(inferred.edges, schema_of({{"w", "Float", A::Continuous}}));
  EXPECT_EQ(infer_group_schema({}, {}), GroupSchema());
}

// A folded schema admits every entity that was folded into it.
TEST(SchemaFold, FoldedSchemaAdmitsItsEntities) {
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
