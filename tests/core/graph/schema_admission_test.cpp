/*
 * Checks how changes are admitted under the two kinds of schema. A provided schema is read and not
 * altered, and a change that would put an entity out of line with it is refused with an exact
 * message. An inferred schema adapts instead, taking in new attributes and widening types. Grouped
 * entities go by their group's part and others by the ungrouped part, so joining, leaving or
 * removing a group is checked too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/quorvel/state/attribute_mutations.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::attrs;
using testing::expect_ok;
using testing::make_state;
using testing::try_add_edges;

AttributeDataType entry(DataTypeKind kind, AttributeType type) { return {DataType(kind), type}; }

// kTypes is indexed by the enum's numeric value, so its order has to match the declaration of
// AttributeType, and a new enumerator needs an entry here. An unknown name gives absent, which
// lets tests assert that nothing was recorded.
std::string shown(const AttributeSchema& schema, const AttributeName& name) {
  auto it = schema.find(name);
  if (it == schema.end()) return "absent";
  static constexpr const char* kTypes[] = {"Categorical", "Continuous", "Temporal", "Unstructured"};
  return data_type_display(it->second.data_type) + " " + kTypes[static_cast<int>(it->second.attribute_type)];
}

// Ungrouped nodes need an Int age; group g's nodes an optional Float w.
GraphState provided_state() {
  // The node goes in while the schema is still inferred, which already records age as Int
  // Continuous. Once the type is switched to Provided below, inserts are checked instead of
  // widening the schema.
  GraphState s = make_state({.nodes = {{"old", attrs({{"age", Value(int64_t{40})}})}}});
  Schema& schema = s.schema.make_mut();
  schema.ungrouped.nodes.emplace("age", entry(DataTypeKind::Int, AttributeType::Continuous));
  GroupSchema g;
  g.nodes.emplace("w", AttributeDataType{DataType::option_of(DataType(DataTypeKind::Float)), AttributeType::Continuous});
  schema.groups.emplace("g", std::move(g));
  schema.schema_type = SchemaType::Provided;
  return s;
}

struct Refusal {
  const char* name;
  std::function<Result<void, QuorvelError>(GraphState&)> change;
  std::string message;  // empty: admitted
};

// Drops the new address and keeps the error, so that inserts and group changes share the one
// result type that Refusal::change returns.
Result<void, QuorvelError> insert(GraphState& s, NodeIndex key, AttributeMap a, std::vector<GroupAddress> g = {}) {
  auto r = insert_node(s, key, a, g);
  if (!r.ok()) return Err{std::move(r).error()};
  return {};
}

class ProvidedSchema : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProvidedSchema, RefusesWithTheExactText) {
  const Refusal& c = GetParam();
  // Kept const, so the schema comparison at the end has a reference that the change to the copy
  // must not reach.
  const GraphState published = provided_state();
  GraphState copy = published;
  auto result = c.change(copy);
  if (c.message.empty()) {
    EXPECT_TRUE(result.ok()) << result.error().message();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), QuorvelErrorKind::Schema);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(*copy.schema, *published.schema);  // a provided schema is only read
}

// The names become test name suffixes, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    SchemaChanges, ProvidedSchema,
    ::testing::Values(
        Refusal{"wrong_type", [](GraphState& s) { return insert(s, int64_t{1}, attrs({{"age", Value("x")}})); },
                "Attribute `\"age\"` of node with index `1` is of type `String`. Expected `Int`."},
        Refusal{"missing", [](GraphState& s) { return insert(s, int64_t{1}, {}); },
                "Attribute `\"age\"` of type `Int` not found on node with index `1`"},
        Refusal{"outside",
                [](GraphState& s) {
                  // The age fits here, so the message names extra alone.
                  return insert(s, "n", attrs({{"age", Value(int64_t{3})}, {"extra", Value(true)}}));
                },
                "Attributes [\"extra\"] of node with index `\"n\"` do not exist in schema."},
        Refusal{"fits", [](GraphState& s) { return insert(s, "n", attrs({{"age", Value(int64_t{3})}})); }, ""},
        Refusal{"undefined_group",
                [](GraphState& s) {
                  auto r = ensure_group(s, "h");
                  return r.ok() ? Result<void, QuorvelError>() : Err{std::move(r).error()};
                },
                "Group with index `\"h\"` is not defined in the schema"},
        Refusal{"group_schema",
                [](GraphState& s) {
                  // g is defined in the schema but not yet in the state, so ensure_group can add
                  // it. As a member of g, n needs no age, and an Int is not accepted for a Float.
                  const GroupAddress g = expect_ok(ensure_group(s, "g"));
                  return insert(s, "n", attrs({{"w", Value(int64_t{1})}}), {g});
                },
                "Attribute `\"w\"` of node with index `\"n\"` is of type `Int`. Expected `Option[Float]`."},
        Refusal{"joining_group",
                [](GraphState& s) {
                  const GroupAddress g = expect_ok(ensure_group(s, "g"));
                  return add_node_to_group_state(s, NodeAddress{0}, g);
                },
                "Attributes [\"age\"] of node with index `\"old\"` do not exist in schema."},
        Refusal{"leaving_group",
                [](GraphState& s) {
                  // n may enter g without the optional w and gets address 1, after old. Leaving
                  // its one group puts it back under the ungrouped part, where age is required.
                  const GroupAddress g = expect_ok(ensure_group(s, "g"));
                  expect_ok(insert(s, "n", {}, {g}));
                  return remove_node_from_group_state(s, NodeAddress{1}, g);
                },
                "Attribute `\"age\"` of type `Int` not found on node with index `\"n\"`"},
        Refusal{"removing_group_with_member",
                [](GraphState& s) {
                  // Removing the group ungroups n, so it is checked just as if it had left by
                  // itself.
                  const GroupAddress g = expect_ok(ensure_group(s, "g"));
                  expect_ok(insert(s, "n", {}, {g}));
                  return remove_group_state(s, g);
                },
                "Attribute `\"age\"` of type `Int` not found on node with index `\"n\"`"},
        Refusal{"attribute_removed",
                [](GraphState& s) { return remove_node_attribute_state(s, NodeAddress{0}, "age"); },
                "Attribute `\"age\"` of type `Int` not found on node with index `\"old\"`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProvidedSchema, AnEdgeIsRefusedUnderItsOwnIndex) {
  GraphState s = provided_state();
  auto refused = try_add_edges(s, {{"old", "old", attrs({{"w", Value(1.5)}})}});
  ASSERT_FALSE(refused.ok());
  // The refusal comes after the epoch was recorded, so its tag is available to build the index
  // that the message must contain.
  EXPECT_EQ(refused.error().message(), "Attributes [\"w\"] of edge with index `" +
                                           edge_index_to_string({s.edge_epochs[0].tag, 0}) +
                                           "` do not exist in schema.");
}

TEST(InferredSchema, WidensWithEveryEntity) {
  GraphState s = make_state({.nodes = {{"a", attrs({{"x", Value(int64_t{1})}})}}});
  const AttributeSchema& nodes = s.schema->ungrouped.nodes;
  EXPECT_EQ(shown(nodes, "x"), "Int Continuous");
  expect_ok(insert_node(s, "b", attrs({{"x", Value(2.5)}}), {}));
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "x"), "Union[Int, Float] Continuous");
  // c lacks x, which makes x optional; a and b lack y, so y is optional from its first appearance.
  expect_ok(insert_node(s, "c", attrs({{"y", Value("t")}}), {}));
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "x"), "Option[Union[Int, Float]] Continuous");
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "y"), "Option[String] Unstructured");
}

TEST(InferredSchema, GroupsStartEmptyAndTheirFirstMemberIsNotOptional) {
  GraphState s = make_state({.groups = {"g"}});
  ASSERT_TRUE(s.schema->groups.contains(GroupIndex("g")));
  EXPECT_TRUE(s.schema->groups.at("g").nodes.empty());
  // No earlier member of the group lacked k, so k is plain Bool, and the ungrouped part learns
  // nothing from a grouped node.
  expect_ok(insert_node(s, "n", attrs({{"k", Value(true)}}), std::vector<GroupAddress>{GroupAddress{0}}));
  EXPECT_EQ(shown(s.schema->groups.at("g").nodes, "k"), "Bool Categorical");
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "k"), "absent");

  add_edges(s, {{"n", "n", attrs({{"d", Value(int64_t{1})}})}}, {GroupAddress{0}});
  EXPECT_EQ(shown(s.schema->groups.at("g").edges, "d"), "Int Continuous");
  EXPECT_TRUE(s.schema->ungrouped.edges.empty());

  // Leaving the last group folds the node into the ungrouped part as its first node.
  expect_ok(remove_node_from_group_state(s, NodeAddress{0}, GroupAddress{0}));
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "k"), "Bool Categorical");
}

TEST(InferredSchema, RemovingAnAttributeMakesItOptionalAndNeverNarrows) {
  GraphState s = make_state({.nodes = {{"a", attrs({{"x", Value(int64_t{1})}})}}});
  expect_ok(remove_node_attribute_state(s, NodeAddress{0}, "x"));
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "x"), "Option[Int] Continuous");
  // Even with no node left, the entry stays as wide as it was.
  remove_node(s, NodeAddress{0});
  EXPECT_EQ(shown(s.schema->ungrouped.nodes, "x"), "Option[Int] Continuous");
}

TEST(InferredSchema, AnExistingGroupSchemaIsKept) {
  GraphState s = empty_state();
  GroupSchema g;
  g.nodes.emplace("w", entry(DataTypeKind::Float, AttributeType::Continuous));
  s.schema.make_mut().groups.emplace("g", g);
  expect_ok(ensure_group(s, "g"));
  EXPECT_EQ(shown(s.schema->groups.at("g").nodes, "w"), "Float Continuous");
  // A group already in the state is an error for ensure_group, whereas a schema entry alone, as in
  // the first call, is not.
  auto twice = ensure_group(s, "g");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "Group with index `\"g\"` already exists");
}

}  // namespace
}  // namespace rozodudo
