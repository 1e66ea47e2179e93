// Grouping layers built in morsels against the layer of one pass over the same
// lanes: the same keys in the same order (each key as it was first met), the
// same group of every member, the same members and failures in lane order, the
// same key failures; and the cases the morsels leave to the one pass.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query/grouping/layer.hpp"

namespace rozodudo::query::testing {
namespace {

constexpr std::int64_t kNodes = 3000;

// `city` (texts) missing on every 97th node and on a whole leaf; `band` an Int,
// but a Float holding the same number on nodes past 2000 and one holding a
// fraction on every 501st node; `age` missing on every 13th node; `code` an
// Int of 2213 values. Edges from
// each node to two others, so an edge's endpoints lie scattered.
Quorvel grouped_record() {
  StateRows rows;
  const char* cities[] = {"north", "south", "east", "a-much-longer-city-name"};
  for (std::int64_t i = 0; i < kNodes; ++i) {
    AttributeMap a;
    if (i % 97 != 5 && !(i >= 512 && i < 768)) a.emplace("city", Value(cities[i * 7 % 4]));
    const std::int64_t band = i * 31 % 11;
    if (i % 501 == 3) a.emplace("band", Value(band + 0.5));
    else if (i > 2000) a.emplace("band", Value(static_cast<double>(band)));
    else a.emplace("band", Value(band));
    if (i % 13 != 0) a.emplace("age", Value(i % 90));
    // Many distinct Ints, most met again in later morsels, missing on every 29th node.
    if (i % 29 != 0) a.emplace("code", Value(i * 7919 % 2213 - 1000));
    rows.nodes.push_back(NodeRow{NodeIndex(kNodes - 1 - i), a});
  }
  for (std::int64_t i = 0; i < kNodes; ++i) {
    rows.edges.push_back(rozodudo::testing::EdgeRow{NodeIndex(i), NodeIndex(i * 17 % kNodes)});
    rows.edges.push_back(rozodudo::testing::EdgeRow{NodeIndex(i * 13 % kNodes), NodeIndex((i + 1) % kNodes)});
  }
  return record_of(rows);
}

DynExpressionHandle read(const DynExpressionHandle& of, const char* name) {
  return call(of, "attribute", {attribute_name(name)});
}
DynExpressionHandle source_city() { return read(call(all_edges_expression(), "via_source_node"), "city"); }
DynExpressionHandle target_age() { return read(call(all_edges_expression(), "via_target_node"), "age"); }

std::string index_text(const DynIndex& index, const GraphState& graph) {
  std::string out;
  debug_dyn_index(resolve_dyn_index_owned(index, graph), out);
  return out;
}

// Every part of a layer as lines, in order.
std::vector<std::string> lines_of(const GroupingLayer& layer, const GraphState& graph) {
  std::vector<std::string> out;
  for (std::uint32_t g = 0; g < layer.group_count(); ++g) {
    std::string line = "key ";
    debug_dyn_index(layer.keys->owned(g), line);
    out.push_back(std::move(line));
  }
  const HeldLane& members = layer.members;
  for (std::uint32_t i = 0; i < members.size(); ++i) {
    std::string line = "member " + index_text(members.index(i), graph) + " in " + std::to_string(layer.group_of[i]);
    if (auto f = members.failures().find(i); f != members.failures().end()) line += " ! " + f->second->text();
    else if (layer.kind == LaneKind::IndexedValue) dyn_value_display(members.values().get(i), line += " = ");
    out.push_back(std::move(line));
  }
  for (const KeyFailure& failure : layer.key_failures)
    out.push_back("key failure " + index_text(failure.index, graph) + " ! " + failure.made()->text());
  return out;
}

// The layer of one pass: both lanes read alongside, as `group_by` reads them.
std::vector<std::string> one_pass(const DynExpressionHandle& input, const DynExpressionHandle& keys,
                                  const GraphState& graph) {
  const EvalContext context{graph};
  auto lane = input.root()->evaluate(context);
  auto key_lane = keys.root()->evaluate(context);
  EXPECT_TRUE(lane.ok() && key_lane.ok());
  auto layer = build_grouping_layer_aligned(std::move(lane).value(), std::move(key_lane).value(), graph, [] {
    ADD_FAILURE() << "the key lane did not line up";
    return Result<EvaluatedValueArgument, FailureRef>(EvaluatedValueArgument{});
  });
  EXPECT_TRUE(layer.ok());
  return layer.ok() ? lines_of(layer.value(), graph) : std::vector<std::string>{};
}

struct Case {
  const char* name;
  DynExpressionHandle (*input)();
  DynExpressionHandle (*keys)();
};

const Case kCases[] = {
    {"texts_with_failures", [] { return all_nodes_expression(); }, [] { return read(all_nodes_expression(), "city"); }},
    // Int 3 and Float 3.0 meet in one group keyed as first met; a fraction is a key of its own.
    {"ints_and_floats", [] { return read(all_nodes_expression(), "age"); },
     [] { return read(all_nodes_expression(), "band"); }},
    // Ints alone in every morsel: numbered apart from the one pass's table.
    {"many_ints_with_failures", [] { return all_nodes_expression(); },
     [] { return read(all_nodes_expression(), "code"); }},
    {"edges_by_target_ints", [] { return all_edges_expression(); },
     [] { return read(call(all_edges_expression(), "via_target_node"), "code"); }},
    {"edges_by_source_city", target_age, source_city},
    {"edges_alone_by_source_city", [] { return all_edges_expression(); }, source_city},
    {"computed_texts", [] { return all_nodes_expression(); },
     [] { return call(read(all_nodes_expression(), "city"), "uppercase"); }},
    // Keys held as addresses, numbered only as the morsels are put together.
    {"edges_by_source_node", target_age, [] { return call(all_edges_expression(), "via_source_node"); }},
    {"edges_by_source_index", target_age,
     [] { return call(call(all_edges_expression(), "via_source_node"), "index"); }},
    {"nodes_by_their_index", [] { return read(all_nodes_expression(), "age"); },
     [] { return call(all_nodes_expression(), "index"); }},
};

class GroupingInMorsels : public ::testing::TestWithParam<std::tuple<Case, std::uint64_t>> {};

TEST_P(GroupingInMorsels, GiveTheLayerOfOnePass) {
  const auto& [c, size] = GetParam();
  static const Quorvel record = grouped_record();
  const GraphState& graph = *record.state;
  const DynExpressionHandle input = c.input();
  const DynExpressionHandle keys = c.keys();
  auto layer = build_grouping_layer_in_morsels(*input.root(), *keys.root(), EvalContext{graph}, MorselLimits{0, size});
  ASSERT_TRUE(layer.has_value());
  EXPECT_TRUE(layer->distinct_members);
  const std::vector<std::string> expected = one_pass(input, keys, graph);
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(lines_of(*layer, graph), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupingInMorsels,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(256, 700)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Int keys nearly all new over a morsel's first thousands of elements, each
// met again later in its morsel or in another: `serial` is an Int on every
// node but every 29th, and `serial_floats` the same but a Float holding it on
// the last nodes, so that one morsel holds Int and Float keys that meet.
Quorvel many_keys_record() {
  constexpr std::int64_t kManyNodes = 12000;
  StateRows rows;
  for (std::int64_t i = 0; i < kManyNodes; ++i) {
    AttributeMap a;
    // Distinct over any 6000 nodes in a row.
    const std::int64_t serial = i * 7919 % 6000;
    if (i % 29 != 0) {
      a.emplace("serial", Value(serial));
      if (i < 10000) a.emplace("serial_floats", Value(serial));
      else a.emplace("serial_floats", Value(static_cast<double>(serial)));
    }
    rows.nodes.push_back(NodeRow{NodeIndex(i), a});
  }
  return record_of(rows);
}

class GroupingManyKeysInMorsels : public ::testing::TestWithParam<std::tuple<const char*, std::uint64_t>> {};

TEST_P(GroupingManyKeysInMorsels, GiveTheLayerOfOnePass) {
  const auto& [attribute, size] = GetParam();
  static const Quorvel record = many_keys_record();
  const GraphState& graph = *record.state;
  const DynExpressionHandle input = all_nodes_expression();
  const DynExpressionHandle keys = read(all_nodes_expression(), attribute);
  auto layer = build_grouping_layer_in_morsels(*input.root(), *keys.root(), EvalContext{graph}, MorselLimits{0, size});
  ASSERT_TRUE(layer.has_value());
  const std::vector<std::string> expected = one_pass(input, keys, graph);
  ASSERT_GT(expected.size(), 17000u);
  EXPECT_EQ(lines_of(*layer, graph), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupingManyKeysInMorsels,
                         ::testing::Combine(::testing::Values("serial", "serial_floats"), ::testing::Values(5000, 8000)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

// Keys that drop elements (the lanes no longer line up), keys over other
// entities and small lanes are left to the one pass.
TEST(GroupingInMorselsRefuses, WhatOnePassMustAnswer) {
  static const Quorvel record = grouped_record();
  const GraphState& graph = *record.state;
  const DynExpressionHandle nodes = all_nodes_expression();
  const std::pair<DynExpressionHandle, DynExpressionHandle> refused[] = {
      {nodes, call(read(nodes, "city"), "on_error_drop")},
      {nodes, read(all_edges_expression(), "w")},
  };
  for (const auto& [input, keys] : refused)
    EXPECT_FALSE(build_grouping_layer_in_morsels(*input.root(), *keys.root(), EvalContext{graph}, MorselLimits{0, 256}));
  EXPECT_FALSE(build_grouping_layer_in_morsels(*nodes.root(), *read(nodes, "city").root(), EvalContext{graph},
                                               MorselLimits{1u << 16, 256}));
}

}  // namespace
}  // namespace rozodudo::query::testing
