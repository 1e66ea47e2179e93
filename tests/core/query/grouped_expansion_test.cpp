// Expanding operations inside groups (traversals of one element, attributes)
// run once over every member of a layer and give each child its parent's
// group: the same groups, children, order and failures as the fold over each
// group's lane, on layers of every arity, with nodes reached from several
// groups, failing members, emptied groups and members whose indices repeat.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "query/error/causes.hpp"
#include "query/grouping/lifted.hpp"

namespace rozodudo::query::testing {
namespace {

ApplyFn counted_apply = nullptr;
int apply_calls = 0;
EvalResult count_apply(const EvalContext& context, const OperationPayload& payload, DynLane input,
                       const EvaluatedOperands& operands) {
  ++apply_calls;
  return counted_apply(context, payload, std::move(input), operands);
}

// A member: its node (by identifier), its group, whether it fails.
struct Member {
  std::int64_t node;
  std::uint32_t group;
  bool fails = false;
};

struct ExpansionCase {
  std::string name;
  Arity arity;
  std::uint32_t groups;
  std::vector<Member> members;  // in lane order
  bool distinct = true;         // whether the layer says its members' indices are distinct
};

std::vector<ExpansionCase> cases() {
  // Node 2 is a neighbour of 1 and of 3, which lie in different groups.
  return {
      {"interleaved", Arity::Ordered, 3, {{1, 0}, {3, 1}, {2, 0}, {4, 2}, {5, 1}, {6, 0}}},
      {"one_group", Arity::Ordered, 1, {{6, 0}, {1, 0}, {3, 0}, {5, 0}}},
      {"failing_members", Arity::Ordered, 3, {{1, 0, true}, {3, 1}, {2, 0}, {4, 1, true}, {5, 2, true}}},
      {"an_emptied_group_and_a_childless_one", Arity::Ordered, 4, {{1, 0}, {5, 2}, {3, 0}}},
      {"unordered", Arity::Unordered, 2, {{3, 1}, {1, 0}, {2, 1}, {6, 0}}},
      {"single", Arity::Single, 4, {{2, 1}, {1, 0}, {4, 3}}},
      {"definite", Arity::Definite, 3, {{3, 2}, {1, 0}, {6, 1}}},
      {"empty", Arity::Ordered, 2, {}},
      // The same node in two groups: the layer cannot say its members are
      // distinct, and the fold answers.
      {"repeated_members", Arity::Ordered, 2, {{1, 0}, {3, 1}, {1, 1}}, false},
  };
}

class GroupedExpansion : public ::testing::TestWithParam<ExpansionCase> {
 protected:
  // Nodes 1..6: 1→2, 1→3, 3→2, 2→2 (a loop), 1→2 again, 4→1; node 6 alone.
  // Nodes 1 and 3 lie in group "g", 1 also in "h"; attributes on some.
  Quorvel record = [] {
    StateRows rows;
    rows.groups = {"g", "h"};
    rows.nodes = {{1, attrs({{"a", Value(std::int64_t{1})}, {"b", Value("x")}}), {"g", "h"}},
                  {2},
                  {3, attrs({{"b", Value("y")}}), {"g"}},
                  {4, attrs({{"a", Value(2.5)}})},
                  {5},
                  {6}};
    rows.edges = {{1, 2}, {1, 3}, {3, 2}, {2, 2}, {1, 2}, {4, 1}};
    return record_of(rows);
  }();
  const GraphState& graph = *record.state;

  std::uint32_t address(std::int64_t node) {
    return *find_node_address(graph, IdentifierRef::borrowed(Identifier(node)));
  }

  // A layer of references to the members' nodes, indexed by the nodes.
  template <LaneKind K>
  LayerRef layer_of(const ExpansionCase& c) {
    auto keys = std::make_shared<GroupKeys>();
    for (std::uint32_t g = 0; g < c.groups; ++g) keys->push_value(DynValue::scalar_int(g));
    GroupingLayer layer{K, c.arity, keys, HeldLane(lane_parts_of<K>())};
    LaneBatch batch;
    for (const Member& member : c.members) {
      using T = std::conditional_t<K == LaneKind::IndexedUnit, Unit, DynValue>;
      Part<T> part;
      if (member.fails) {
        part = Part<T>::failed_with(new_failure<ModuloByZeroCause>("Modulo"));
      } else if constexpr (K == LaneKind::IndexedValue) {
        part = Part<T>(DynValue::entity(EntityRef{DynIndex::node(address(member.node)), &graph}));
      }
      batch.push(IndexedElement<T>{DynIndex::node(address(member.node)), std::move(part)});
      layer.group_of.push_back(member.group);
    }
    if (batch.size) layer.members.append_visible(batch);
    layer.distinct_members = c.distinct;
    return std::make_shared<const GroupingLayer>(std::move(layer));
  }

  std::string index_text(const DynIndex& index) {
    switch (index.domain()) {
      case IndexDomain::Node: return "n" + std::to_string(index.address());
      case IndexDomain::Edge: return "e" + std::to_string(index.address());
      case IndexDomain::Group: return "g" + std::to_string(index.address());
      case IndexDomain::Attribute: return identifier_to_string(index.attribute_name());
      case IndexDomain::Expanded: {
        const ExpandedIndex& pair = index.pair();
        return "(" + index_text(pair.parent) + "," + (pair.child ? index_text(*pair.child) : "-") + ")";
      }
      default: return "?";
    }
  }

  // One line per group: its key, then each element's index and value or "!" and the failure text.
  std::vector<std::string> lines(const GroupingLayer& layer) {
    std::vector<std::string> out;
    const GroupOrder order = layer.group_order();
    auto failed = layer.group_failures.begin();
    LaneBatch batch;
    for (std::uint32_t g = 0; g < layer.group_count(); ++g) {
      std::string line = std::to_string(g) + ":";
      if (failed != layer.group_failures.end() && failed->group == g) line += " group!" + (failed++)->failure->text();
      for (std::uint32_t at = order.offsets[g]; at < order.offsets[g + 1]; ++at) {
        layer.members.gather(batch, &order.order[at], 1);
        line.append(" ").append(index_text(batch.index.get(0)));
        if (!batch.failures.empty()) line.append("!").append(batch.failures[0].failure->text());
        else if (layer.kind == LaneKind::IndexedValue) line.append("=").append(dyn_value_debug(dyn_value_to_owned(batch.values.get(0))));
      }
      out.push_back(line);
    }
    return out;
  }
};

TEST_P(GroupedExpansion, RunsOnceAndAnswersAsTheFold) {
  const ExpansionCase& c = GetParam();
  const EvalContext context{graph, nullptr};
  struct Operation {
    OperationId id;
    std::uint64_t direction;
  };
  const Operation operations[] = {{OperationId::ViaNeighbors, 0}, {OperationId::ViaNeighbors, 1},
                                  {OperationId::ViaNeighbors, 2}, {OperationId::ViaEdges, 2},
                                  {OperationId::ViaEdges, 1},     {OperationId::ViaGroups, 0},
                                  {OperationId::Attributes, 0}};
  for (LaneKind kind : {LaneKind::IndexedUnit, LaneKind::IndexedValue}) {
    // A unit lane holds no failed element.
    if (kind == LaneKind::IndexedUnit && c.name == "failing_members") continue;
    const LayerRef layer =
        kind == LaneKind::IndexedUnit ? layer_of<LaneKind::IndexedUnit>(c) : layer_of<LaneKind::IndexedValue>(c);
    for (const Operation& operation : operations) {
      const OperationRow& row = operation_row(operation.id);
      SCOPED_TRACE(std::string(row.label) + " " + std::to_string(operation.direction) +
                   (kind == LaneKind::IndexedUnit ? " unit" : " value"));
      OperationPayload payload;
      payload.count = operation.direction;
      counted_apply = row.lanes[static_cast<int>(kind)].apply[0];
      ASSERT_NE(counted_apply, nullptr);
      const GroupLaneForm form = grouped_form_of(operation.id, kind, layer->arity);
      apply_calls = 0;
      auto whole = apply_grouped_lane_operation(context, layer, form, &count_apply, payload, EvaluatedOperands{},
                                                std::nullopt, false, false, true);
      ASSERT_TRUE(whole.ok()) << whole.error()->text();
      if (c.distinct) {
        EXPECT_EQ(apply_calls, 1);
      }
      auto fold = apply_grouped_lane_operation(context, layer, form, counted_apply, payload, EvaluatedOperands{});
      ASSERT_TRUE(fold.ok()) << fold.error()->text();
      EXPECT_EQ(whole.value()->kind, form.kind);
      EXPECT_EQ(whole.value()->arity, form.arity);
      EXPECT_EQ(whole.value()->kind, fold.value()->kind);
      EXPECT_EQ(whole.value()->arity, fold.value()->arity);
      EXPECT_EQ(lines(*whole.value()), lines(*fold.value()));
      EXPECT_EQ(whole.value()->keys, layer->keys);
      // Children expanded again: their parents are pairs now.
      counted_apply = operation_row(OperationId::ViaNeighbors).lanes[static_cast<int>(LaneKind::IndexedValue)].apply[0];
      payload.count = 2;
      const GroupLaneForm form2 = grouped_form_of(OperationId::ViaNeighbors, whole.value()->kind, whole.value()->arity);
      apply_calls = 0;
      auto whole2 = apply_grouped_lane_operation(context, whole.value(), form2, &count_apply, payload,
                                                 EvaluatedOperands{}, std::nullopt, false, false, true);
      if (c.distinct) {
        EXPECT_EQ(apply_calls, 1);
      }
      auto fold2 =
          apply_grouped_lane_operation(context, fold.value(), form2, counted_apply, payload, EvaluatedOperands{});
      ASSERT_TRUE(whole2.ok() && fold2.ok());
      EXPECT_EQ(lines(*whole2.value()), lines(*fold2.value()));
    }
  }
}

// A gathering traversal runs once over every member as its expanding form,
// each group keeping its targets once, in the order first reached, and its
// first failing member failing it.
TEST_P(GroupedExpansion, GatheringRunsOnceAndAnswersAsTheFold) {
  const ExpansionCase& c = GetParam();
  const EvalContext context{graph, nullptr};
  struct Operation {
    OperationId gather;
    OperationId expand;
    std::uint64_t direction;
  };
  const Operation operations[] = {{OperationId::Neighbors, OperationId::ViaNeighbors, 0},
                                  {OperationId::Neighbors, OperationId::ViaNeighbors, 1},
                                  {OperationId::Neighbors, OperationId::ViaNeighbors, 2},
                                  {OperationId::Edges, OperationId::ViaEdges, 2},
                                  {OperationId::Groups, OperationId::ViaGroups, 0}};
  for (LaneKind kind : {LaneKind::IndexedUnit, LaneKind::IndexedValue}) {
    if (kind == LaneKind::IndexedUnit && c.name == "failing_members") continue;
    const LayerRef layer =
        kind == LaneKind::IndexedUnit ? layer_of<LaneKind::IndexedUnit>(c) : layer_of<LaneKind::IndexedValue>(c);
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(operation_row(operation.gather).label) + " " + std::to_string(operation.direction) +
                   (kind == LaneKind::IndexedUnit ? " unit" : " value"));
      OperationPayload payload;
      payload.count = operation.direction;
      const ApplyFn gather = operation_row(operation.gather).lanes[static_cast<int>(kind)].apply[0];
      counted_apply = operation_row(operation.expand).lanes[static_cast<int>(kind)].apply[0];
      const GroupLaneForm form = grouped_form_of(operation.gather, kind, layer->arity);
      apply_calls = 0;
      auto whole = apply_grouped_lane_operation(context, layer, form, gather, payload, EvaluatedOperands{},
                                                std::nullopt, false, false, false, &count_apply);
      ASSERT_TRUE(whole.ok()) << whole.error()->text();
      EXPECT_EQ(apply_calls, c.distinct ? 1 : 0);
      auto fold = apply_grouped_lane_operation(context, layer, form, gather, payload, EvaluatedOperands{});
      ASSERT_TRUE(fold.ok()) << fold.error()->text();
      // Both take the operation's form, even where no group's lane reached it.
      for (const LayerRef& done : {whole.value(), fold.value()}) {
        EXPECT_EQ(done->kind, LaneKind::IndexedUnit);
        EXPECT_EQ(done->arity, Arity::Unordered);
      }
      EXPECT_EQ(lines(*whole.value()), lines(*fold.value()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupedExpansion, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::query::testing
