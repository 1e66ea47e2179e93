/*
 * Checks attribute maps against schemas and pins which refusal is reported when several apply: a
 * wrong type first, then a missing attribute, then names the schema lacks. Schemas are written as
 * short type texts and built by the helpers in schema_builders.hpp. The first tests call
 * validate_attributes directly with node and edge indices and look at the number, message and
 * contents of the error. The fixture tests go through validate_node and validate_edge, which first
 * have to find the right map for a group or for ungrouped elements.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/quorvel/schema/schema.hpp"
#include "schema_builders.hpp"

namespace rozodudo {
namespace {

using namespace testing;
namespace se = schema_error;

// The refusals are listed in the order in which they take precedence.
enum class Outcome { Ok, Mismatch, Missing, NotInSchema };

// The type of the index selects the node or edge overload, and its value shows up in the expected
// messages as `1` or `0000000000000002:5`.
const NodeIndex kNode = 1;
const EdgeIndex kEdge{2, 5};

// The discriminant each outcome has for nodes and for edges.
int expected_discriminant(Outcome outcome, bool edge) {
  // Each refusal has an even number for nodes and the next odd one for edges. Ok has no number,
  // and its -1 is never compared because the caller handles that outcome separately.
  switch (outcome) {
    case Outcome::Mismatch: return edge ? 3 : 2;
    case Outcome::Missing: return edge ? 1 : 0;
    case Outcome::NotInSchema: return edge ? 5 : 4;
    case Outcome::Ok: return -1;
  }
  return -1;
}

// The initializer lists do not own their elements. The arrays behind them live as long as the
// table the rows are written in, so a row must not be returned or stored beyond the test.
struct PrecedenceRow {
  const char* label;
  std::initializer_list<Entry> schema;
  std::initializer_list<std::pair<AttributeName, Value>> attributes;
  Outcome outcome;
};

TEST(SchemaCheck, RefusalsComeInTheirOrder) {
  // In the first mismatch row "a" has the wrong type, "b" is absent and "c" is unknown, and only
  // the mismatch is reported. With "a" corrected, the missing "b" wins over "c". Only Option makes
  // an attribute optional: Any, Null and a union with Null accept a null value but still demand
  // the name. In the last row integer 1 and text "1" are different names, so 1 counts as missing
  // before "1" counts as outside.
  const PrecedenceRow rows[] = {
      {"empty schema, no attributes", {}, {}, Outcome::Ok},
      {"empty schema, attributes", {}, {{"a", I(1)}, {"b", I(2)}}, Outcome::NotInSchema},
      {"all present", {{"a", "Int"}, {"b", "String"}}, {{"a", I(1)}, {"b", Value("s")}}, Outcome::Ok},
      {"mismatch before missing and outside", {{"a", "Int"}, {"b", "String"}},
       {{"a", Value("x")}, {"c", I(1)}}, Outcome::Mismatch},
      {"missing before outside", {{"a", "Int"}, {"b", "String"}}, {{"a", I(1)}, {"c", I(1)}}, Outcome::Missing},
      {"outside only", {{"a", "Int"}}, {{"a", I(1)}, {"c", I(1)}}, Outcome::NotInSchema},
      {"optional may be absent", {{"a", "Option[Int]"}}, {}, Outcome::Ok},
      {"optional admits null", {{"a", "Option[Int]"}}, {{"a", Value()}}, Outcome::Ok},
      {"required int refuses null", {{"a", "Int"}}, {{"a", Value()}}, Outcome::Mismatch},
      {"Any is required", {{"a", "Any"}}, {}, Outcome::Missing},
      {"Null is required", {{"a", "Null"}}, {}, Outcome::Missing},
      {"union with Null is required", {{"a", "Union[Null, Int]"}}, {}, Outcome::Missing},
      {"union admits int", {{"a", "Union[Int, String]"}}, {{"a", I(1)}}, Outcome::Ok},
      {"union admits text", {{"a", "Union[Int, String]"}}, {{"a", Value("x")}}, Outcome::Ok},
      {"union refuses float", {{"a", "Union[Int, String]"}}, {{"a", Value(2.5)}}, Outcome::Mismatch},
      {"Any admits every value", {{"a", "Any"}}, {{"a", Value(true)}}, Outcome::Ok},
      {"integer and text names differ", {{1, "Int"}}, {{"1", I(1)}}, Outcome::Missing},
  };
  for (bool edge : {false, true}) {
    for (const PrecedenceRow& row : rows) {
      AttributeSchema schema = schema_of(row.schema);
      AttributeMap attributes = attrs(row.attributes);
      auto result = edge ? validate_attributes(schema, attributes, kEdge)
                         : validate_attributes(schema, attributes, kNode);
      // Declared inside the inner loop so that the label covers exactly one row and one index
      // type.
      SCOPED_TRACE(std::string(row.label) + (edge ? " (edge)" : " (node)"));
      if (row.outcome == Outcome::Ok) {
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(result.ok()) << result.error().message();
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().discriminant(), expected_discriminant(row.outcome, edge))
            << result.error().message();
      }
    }
  }
}

TEST(SchemaCheck, MessagesNameTheOffendingAttribute) {
  struct Row {
    std::initializer_list<Entry> schema;
    std::initializer_list<std::pair<AttributeName, Value>> attributes;
    std::string node_message, edge_message;
  };
  // Messages show the type of the value found, not the value: 2.5 is reported as `Float`. The
  // expected type is printed in the order the schema was written, so `Union[Null, Int]` is not
  // rearranged.
  const Row rows[] = {
      {{{"age", "Int"}},
       {{"age", Value()}},
       "Attribute `\"age\"` of node with index `1` is of type `Null`. Expected `Int`.",
       "Attribute `\"age\"` of edge with index `0000000000000002:5` is of type `Null`. Expected `Int`."},
      {{{"a", "Union[Int, String]"}},
       {{"a", Value(2.5)}},
       "Attribute `\"a\"` of node with index `1` is of type `Float`. Expected `Union[Int, String]`.",
       "Attribute `\"a\"` of edge with index `0000000000000002:5` is of type `Float`. Expected "
       "`Union[Int, String]`."},
      {{{7, "Union[Null, Int]"}},
       {},
       "Attribute `7` of type `Union[Null, Int]` not found on node with index `1`",
       "Attribute `7` of type `Union[Null, Int]` not found on edge with index `0000000000000002:5`"},
      {{},
       {{"x", I(1)}},
       "Attributes [\"x\"] of node with index `1` do not exist in schema.",
       "Attributes [\"x\"] of edge with index `0000000000000002:5` do not exist in schema."},
  };
  for (const Row& row : rows) {
    AttributeSchema schema = schema_of(row.schema);
    AttributeMap attributes = attrs(row.attributes);
    auto node = validate_attributes(schema, attributes, kNode);
    auto edge = validate_attributes(schema, attributes, kEdge);
    ASSERT_FALSE(node.ok());
    ASSERT_FALSE(edge.ok());
    EXPECT_EQ(node.error().message(), row.node_message);
    EXPECT_EQ(edge.error().message(), row.edge_message);
  }
}

TEST(SchemaCheck, NamesOutsideTheSchemaAreAllListed) {
  AttributeMap attributes = attrs({{"a", I(1)}, {"b", I(2)}, {3, I(3)}});
  auto result = validate_attributes(AttributeSchema(), attributes, NodeIndex("n"));
  ASSERT_FALSE(result.ok());
  // Points into `result`, so it must not be used after `result` is assigned again below. The names
  // are copied out before that.
  const auto* outside = result.error().get_if<se::NodeAttributesNotInSchema>();
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(outside->node_index, NodeIndex("n"));
  std::vector<AttributeName> names = outside->attributes;
  // Sorted because the order of the reported names is not part of what is tested. Integer names
  // sort before text names, hence 3 first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<AttributeName>{3, "a", "b"}));

  // With a partial schema only the unknown names are listed.
  result = validate_attributes(schema_of({{"a", "Int"}}), attributes, NodeIndex("n"));
  ASSERT_FALSE(result.ok());
  names = result.error().get_if<se::NodeAttributesNotInSchema>()->attributes;
  std::sort(names.begin(), names.end());
  // "a" is now known and has the right type, so it drops out of the list.
  EXPECT_EQ(names, (std::vector<AttributeName>{3, "b"}));
}

TEST(SchemaCheck, MismatchCarriesBothDataTypes) {
  auto result = validate_attributes(schema_of({{"a", "Option[Union[Int, Float]]"}}), attrs({{"a", Value("s")}}),
                                    kNode);
  ASSERT_FALSE(result.ok());
  const auto* mismatch = result.error().get_if<se::NodeAttributeDataTypeMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->attribute, AttributeName("a"));
  EXPECT_EQ(mismatch->data_type, T("String"));
  // The union members are given in the opposite order from the schema above, so this also requires
  // that equality of unions ignores order.
  EXPECT_EQ(mismatch->expected_data_type, T("Option[Union[Float, Int]]"));
}

// Gives ungrouped nodes, nodes of "g" and edges of "g" one differently named attribute each, so a
// lookup in the wrong map is refused. Index 9 is never added to the schema.
class SchemaLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    schema.ungrouped.nodes = schema_of({{"u", "Int"}});
    schema.groups["g"].nodes = schema_of({{"n", "Int"}});
    schema.groups["g"].edges = schema_of({{"e", "Float"}});
  }
  Schema schema;
  const GroupIndex group = "g";
  const GroupIndex missing = 9;
};

TEST_F(SchemaLookup, GroupsChooseTheirOwnMaps) {
  // Without a group pointer the ungrouped map applies.
  EXPECT_TRUE(validate_node(schema, kNode, attrs({{"u", I(1)}})).ok());
  EXPECT_TRUE(validate_node(schema, kNode, attrs({{"n", I(1)}}), &group).ok());
  EXPECT_TRUE(validate_edge(schema, kEdge, attrs({{"e", Value(1.5)}}), &group).ok());
  // The edge map of the group does not know the node attribute.
  EXPECT_FALSE(validate_edge(schema, kEdge, attrs({{"n", I(1)}}), &group).ok());
  // The same attributes passed with the group above. Here they meet the ungrouped map, which
  // requires "u" and does not know "n".
  EXPECT_FALSE(validate_node(schema, kNode, attrs({{"n", I(1)}})).ok());
  // These overloads take the schema of one group directly and need no lookup.
  EXPECT_TRUE(validate_node(schema.groups.at(group), kNode, attrs({{"n", I(1)}})).ok());
  EXPECT_TRUE(validate_edge(schema.groups.at(group), kEdge, attrs({{"e", Value(2.0)}})).ok());
}

TEST_F(SchemaLookup, AbsentGroupIsNotInSchema) {
  const std::string text = "Group with index `9` is not defined in the schema";
  // The attributes are empty, so the refusal can only come from the failed group lookup. It must
  // not fall back to the ungrouped map, which would report "u" as missing.
  auto node = validate_node(schema, kNode, AttributeMap(), &missing);
  auto edge = validate_edge(schema, kEdge, AttributeMap(), &missing);
  auto lookup = group_schema(schema, missing);
  // All three entry points must give the same error. The pointers refer to results held in named
  // variables, which outlive the loop.
  for (const SchemaError* error : {&node.error(), &edge.error(), &lookup.error()}) {
    ASSERT_NE(error->get_if<se::GroupNotInSchema>(), nullptr);
    EXPECT_EQ(error->message(), text);
  }
  ASSERT_TRUE(group_schema(schema, group).ok());
  // Dereferences the returned value and compares the contents of the two schemas, not their
  // addresses.
  EXPECT_EQ(*group_schema(schema, group).value(), schema.groups.at(group));
}

}  // namespace
}  // namespace rozodudo
