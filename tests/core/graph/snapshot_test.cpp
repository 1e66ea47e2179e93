/*
 * Checks that a copied graph state is an independent snapshot. The steps run in turn, each on a
 * copy of the latest state, and every state is kept along with a text dump and a schema copy taken
 * right after its step. When the last step is done, each state is dumped again and compared, so a
 * later write that leaked into an older state shows up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/quorvel/state/attribute_mutations.hpp"
#include "fixture.hpp"

namespace rozodudo {
namespace {

using testing::add_edges;
using testing::attrs;
using testing::dump_state;
using testing::expect_ok;
using testing::make_state;

struct Step {
  const char* what;
  std::function<void(GraphState&)> change;
};

// Each step changes a copy of the previous state. Afterwards every earlier state
// must read exactly as it did when it was made.
TEST(StateSnapshots, EveryOldStateReadsAsBefore) {
  // The order is fixed, because later steps name addresses that earlier ones create: the first
  // step gives node key i the address i, for 0 to 599.
  const std::vector<Step> steps{
      {"add nodes", [](GraphState& s) {
         for (int64_t i = 0; i < 600; ++i)
           expect_ok(insert_node(s, NodeIndex(i), attrs({{"i", Value(i)}, {"s", Value(std::to_string(i))}}), {}));
       }},
      {"add a group", [](GraphState& s) { expect_ok(ensure_group(s, "g")); }},
      {"add grouped nodes",
       [](GraphState& s) {
         // x and y get addresses 600 and 601; 600 is the one that later leaves the group.
         expect_ok(insert_node(s, "x", attrs({{"t", Value(true)}}), std::vector<GroupAddress>{GroupAddress{0}}));
         expect_ok(insert_node(s, "y", {}, std::vector<GroupAddress>{GroupAddress{0}}));
       }},
      {"add edges",
       [](GraphState& s) {
         std::vector<testing::EdgeRow> edges;
         // The chain edges take addresses 0 to 598 and x's self-loop 599, so edges 10 and 300 used
         // below are chain edges.
         for (int64_t i = 0; i < 599; ++i) edges.push_back({NodeIndex(i), NodeIndex(i + 1), attrs({{"w", Value(i)}})});
         edges.push_back({"x", "x"});
         add_edges(s, edges);
       }},
      {"add grouped edges", [](GraphState& s) { add_edges(s, {{"x", "y"}, {"y", int64_t{3}}}, {GroupAddress{0}}); }},
      {"join a group", [](GraphState& s) { expect_ok(add_node_to_group_state(s, NodeAddress{5}, GroupAddress{0})); }},
      {"set attributes",
       [](GraphState& s) { expect_ok(set_node_attributes_state(s, NodeAddress{5}, attrs({{"i", Value("five")}}))); }},
      {"replace attributes", [](GraphState& s) { expect_ok(replace_node_attributes_state(s, NodeAddress{6}, {})); }},
      {"remove an attribute",
       [](GraphState& s) { expect_ok(remove_edge_attribute_state(s, EdgeAddress{10}, "w")); }},
      {"remove an edge", [](GraphState& s) { remove_edge(s, EdgeAddress{300}); }},
      {"remove a node", [](GraphState& s) { remove_node(s, NodeAddress{7}); }},
      {"leave a group",
       [](GraphState& s) { expect_ok(remove_node_from_group_state(s, NodeAddress{600}, GroupAddress{0})); }},
      {"remove the group", [](GraphState& s) { expect_ok(remove_group_state(s, GroupAddress{0})); }},
      {"freeze the schema", [](GraphState& s) { s.schema.make_mut().schema_type = SchemaType::Provided; }},
      {"clear", [](GraphState& s) { clear_state(s); }},
  };

  // Index 0 is the empty state, so states[i] is the result of steps[i - 1].
  std::vector<GraphState> states{make_state({})};
  std::vector<std::string> dumps{dump_state(states.back())};
  std::vector<Schema> schemas{*states.back().schema};
  for (const Step& step : steps) {
    GraphState next = states.back();
    step.change(next);
    states.push_back(std::move(next));
    dumps.push_back(dump_state(states.back()));
    schemas.push_back(*states.back().schema);
    // A step that leaves no trace in the dump would prove nothing, so neighbouring dumps must
    // differ.
    EXPECT_NE(dumps[dumps.size() - 2], dumps.back()) << step.what;
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "empty" : steps[i - 1].what);
    EXPECT_EQ(dump_state(states[i]), dumps[i]);
    EXPECT_EQ(*states[i].schema, schemas[i]);
    // The key dictionaries are snapshots too: 7 lives in states 1 to 10, x in 3 to 14.
    EXPECT_EQ(lookup_node(states[i], NodeIndex(int64_t{7})).has_value(), i >= 1 && i <= 10);
    EXPECT_EQ(lookup_node(states[i], NodeIndex("x")).has_value(), i >= 3 && i <= 14);
  }
}

}  // namespace
}  // namespace rozodudo
