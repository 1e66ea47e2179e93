// The rewrite of every node type and the pass that walks a tree: unchanged
// trees come back as the very same nodes, a change rebuilds only the path
// above it, each slot is offered to the rules filed under its type in the
// group's traversal order, and series held by value are copied, never entered.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/optimizer/rewrite_pass.hpp"

namespace rozodudo::query::testing {
namespace {

DynExpressionHandle attribute_of(std::string_view name) {
  return call(all_nodes_expression(), "attribute", {attribute_name(AttributeName(name))});
}
DynExpressionHandle values() { return attribute_of("a"); }
DynExpressionHandle keys() { return attribute_of("b"); }
DynExpressionHandle grouped() { return call(values(), "group_by", {source(keys())}); }

// Every slot type a tree of these tests holds.
std::vector<TypeId128> every_slot() {
  std::vector<TypeId128> slots{grouped_slot()};
  for (int k = 0; k < kLaneKindCount; ++k)
    for (int a = 0; a < kArityCount; ++a) slots.push_back(lane_slot(static_cast<LaneKind>(k), static_cast<Arity>(a)));
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group}) slots.push_back(entity_slot(kind));
  return slots;
}

// A test rule under every slot type: it logs each node it is offered with the
// slot's type, and replaces the nodes it was told to.
struct Replacing {
  std::map<const ErasedNode*, NodeRef> replace;
  std::vector<std::pair<const ErasedNode*, TypeId128>> offered;
};

RuleGroup replacing_group(const std::shared_ptr<Replacing>& state, TraversalOrder order) {
  RuleGroup group;
  group.traversal = order;
  for (TypeId128 slot : every_slot()) {
    group.rules[slot].push_back({make_rule(slot, [state, slot](NodeRef node, RewriteContext&) -> RewriteOutcome {
                                   state->offered.emplace_back(node.get(), slot);
                                   auto found = state->replace.find(node.get());
                                   if (found == state->replace.end()) return {std::move(node), false};
                                   return {found->second, true};
                                 }),
                                 {}});
  }
  return group;
}

RewriteOutcome pass(const std::vector<RuleGroup>& groups, const NodeRef& root, TypeId128 slot) {
  OptimizerContext optimizer;
  return rewrite_children(groups, {}, root, slot, optimizer);
}

std::string plan(const ErasedNode& node) {
  std::string out;
  draw_explain_tree(node, out);
  return out;
}

std::uint8_t family_of(const ErasedNode& node) { return static_cast<std::uint8_t>(node.type_id().lo >> 48); }

// A tree built twice alike, and the slot type of each child of its root.
struct Built {
  NodeRef root;
  TypeId128 root_slot;
  std::vector<TypeId128> child_slots;
};
struct FamilyCase {
  std::string name;
  std::function<Built()> build;
};

Built built(const DynExpressionHandle& root, std::vector<TypeId128> child_slots) {
  return Built{root.root(), slot_of(root.expression()), std::move(child_slots)};
}

TypeId128 slot_of_handle(const DynExpressionHandle& h) { return slot_of(h.expression()); }

// Every node of the operation table in both families, its payload filled by
// its shape; arguments hold expressions so that each can change.
std::vector<FamilyCase> operation_table_cases() {
  std::vector<FamilyCase> cases;
  for (int id = 1; id <= kOperationCount; ++id) {
    const OperationRow& row = operation_row(static_cast<OperationId>(id));
    LaneKind lane = LaneKind::IndexedValue;
    for (int k = 0; k < kLaneKindCount; ++k)
      if (row.lanes[k].supported) {
        lane = static_cast<LaneKind>(k);
        break;
      }
    for (NodeFamily family : {NodeFamily::OperationContext, NodeFamily::GroupedOperationContext}) {
      const NodeTypeKey key{family, static_cast<std::uint16_t>(id), 1, lane, Arity::Unordered};
      cases.push_back({std::string(row.label) + (family == NodeFamily::OperationContext ? "" : " in groups"), [key, &row] {
                         const bool in_groups = key.family == NodeFamily::GroupedOperationContext;
                         DynExpressionHandle context = in_groups ? grouped() : values();
                         auto argument = [] {
                           return convert_argument_corner(*DynArgument::from_source(values()), ArgumentElement::Value,
                                                          Alignment::Keyed, false);
                         };
                         OperationPayload payload;
                         std::vector<TypeId128> slots{context_slot(key)};
                         switch (row.payload) {
                           case PayloadShape::AttributeName:
                           case PayloadShape::GroupIndex:
                             payload.identifier = Identifier("named");
                             break;
                           case PayloadShape::Count:
                           case PayloadShape::Direction:
                           case PayloadShape::Sizes:
                             payload.count = 2;
                             payload.size = (std::uint64_t{1} << 40) + 3;
                             break;
                           case PayloadShape::SizedArgument:
                             payload.count = 5;
                             [[fallthrough]];
                           case PayloadShape::Argument:
                             payload.argument = argument();
                             slots.push_back(slot_of_handle(values()));
                             break;
                           case PayloadShape::TwoArguments:
                             payload.argument = argument();
                             payload.second = argument();
                             slots.push_back(slot_of_handle(values()));
                             slots.push_back(slot_of_handle(values()));
                             break;
                           case PayloadShape::Set:
                             payload.argument =
                                 convert_membership_argument(*DynArgument::from_source(values()), ArgumentElement::Value);
                             slots.push_back(slot_of_handle(values()));
                             break;
                           case PayloadShape::None:
                             break;
                         }
                         const TypeId128 root_slot =
                             in_groups ? grouped_slot() : lane_slot(row.lanes[static_cast<int>(key.lane)].output, key.arity);
                         return Built{new_operation_context(key, context.root(), std::move(payload)), root_slot,
                                      std::move(slots)};
                       }});
    }
  }
  return cases;
}

// The node families outside the operation table, built through the registry.
std::vector<FamilyCase> registry_cases() {
  auto summed = [] { return call(grouped(), "sum"); };
  auto twice = [] { return call(grouped(), "group_by", {source(attribute_of("c"))}); };
  std::vector<FamilyCase> cases{
      {"group_by", [] {
         auto v = values();
         auto k = keys();
         return built(call(v, "group_by", {source(k)}), {slot_of_handle(v), slot_of_handle(k)});
       }},
      {"group_by in groups", [] {
         auto k = attribute_of("c");
         return built(call(grouped(), "group_by", {source(k)}), {grouped_slot(), slot_of_handle(k)});
       }},
      {"add in groups", [] {
         auto k = attribute_of("c");
         return built(call(grouped(), "add", {source(k)}), {grouped_slot(), slot_of_handle(k)});
       }},
      {"broadcast", [summed] { return built(call(summed(), "broadcast"), {grouped_slot()}); }},
      {"ungroup_keyed", [summed] { return built(call(summed(), "ungroup_keyed"), {grouped_slot()}); }},
      {"broadcast_via", [summed] {
         auto via = attribute_of("c");
         return built(call(summed(), "broadcast_via", {ArgumentSource(via)}), {grouped_slot(), slot_of_handle(via)});
       }},
      {"broadcast_via a single via", [summed] {
         auto via = call(call(attribute_of("c"), "sort"), "first");
         return built(call(summed(), "broadcast_via", {ArgumentSource(via)}), {grouped_slot(), slot_of_handle(via)});
       }},
      {"having", [] {
         auto counts = call(call(grouped(), "count"), "ungroup_keyed");
         auto predicate = call(counts, "greater_than", {literal(Value(std::int64_t{1}))});
         return built(call(grouped(), "having", {source(predicate)}), {grouped_slot(), slot_of_handle(predicate)});
       }},
      {"keys below the outer layer", [twice] { return built(call(twice(), "keys"), {grouped_slot()}); }},
      {"broadcast_via below the outer layer", [twice] {
         auto via = attribute_of("d");
         return built(call(call(twice(), "sum"), "broadcast_via", {ArgumentSource(via)}),
                      {grouped_slot(), slot_of_handle(via)});
       }},
      {"cache", [] {
         auto v = values();
         return built(cache_expression(v), {slot_of_handle(v)});
       }},
      {"cache of groups", [] { return built(cache_expression(grouped()), {grouped_slot()}); }},
      {"all nodes", [] { return built(all_nodes_expression(), {entity_slot(EntityKind::Node)}); }},
      {"all edges", [] { return built(all_edges_expression(), {entity_slot(EntityKind::Edge)}); }},
      {"all groups", [] { return built(all_groups_expression(), {entity_slot(EntityKind::Group)}); }},
  };
  for (const char* exit : {"keys", "ungroup", "key_errors", "bucket_errors", "on_key_error_drop",
                           "on_key_error_raise", "on_bucket_error_drop", "on_bucket_error_raise"})
    cases.push_back({exit, [exit] { return built(call(grouped(), exit), {grouped_slot()}); }});
  return cases;
}

class NodeRewriteTest : public ::testing::TestWithParam<TraversalOrder> {
 protected:
  // Rewritten with no change, then with each child of the root replaced by its
  // twin from a second build: the node rebuilds as its own type, takes the
  // twin in that place alone, keeps every other part, and the child was
  // offered under its slot's type.
  void check(const FamilyCase& c) {
    SCOPED_TRACE(c.name);
    const Built x = c.build();
    const Built twin = c.build();
    const std::vector<const ErasedNode*> children = x.root->children();
    const std::vector<const ErasedNode*> twins = twin.root->children();
    ASSERT_EQ(children.size(), x.child_slots.size());
    const std::string before = plan(*x.root);

    auto quiet = std::make_shared<Replacing>();
    RewriteOutcome same = pass({replacing_group(quiet, GetParam())}, x.root, x.root_slot);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.node, x.root);

    for (std::size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(i);
      auto state = std::make_shared<Replacing>();
      state->replace[children[i]] = twins[i]->shared();
      RewriteOutcome out = pass({replacing_group(state, GetParam())}, x.root, x.root_slot);
      ASSERT_TRUE(out.changed);
      ASSERT_NE(out.node, x.root);
      EXPECT_EQ(out.node->type_id(), x.root->type_id());
      const std::vector<const ErasedNode*> now = out.node->children();
      ASSERT_EQ(now.size(), children.size());
      for (std::size_t j = 0; j < now.size(); ++j) EXPECT_EQ(now[j], j == i ? twins[i] : children[j]) << j;
      EXPECT_TRUE(out.node->dyn_eq(*x.root));
      EXPECT_EQ(plan(*out.node), before);
      if (const OperationPayload* payload = x.root->operation_payload()) {
        const OperationPayload* rebuilt = out.node->operation_payload();
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(rebuilt->identifier, payload->identifier);
        EXPECT_EQ(rebuilt->count, payload->count);
        EXPECT_EQ(rebuilt->size, payload->size);
      }
      bool offered = false;
      for (const auto& [node, slot] : state->offered)
        if (node == children[i]) offered = offered || slot == x.child_slots[i];
      EXPECT_TRUE(offered) << "not offered under its slot type";
      EXPECT_EQ(x.root->children(), children) << "the old node changed";
    }
  }
};

TEST_P(NodeRewriteTest, EveryRowOfTheOperationTableInBothFamilies) {
  std::set<PayloadShape> shapes;
  for (const FamilyCase& c : operation_table_cases()) check(c);
  for (int id = 1; id <= kOperationCount; ++id) shapes.insert(operation_row(static_cast<OperationId>(id)).payload);
  EXPECT_EQ(shapes.size(), 10u) << "a payload shape has no row to test it";
}

TEST_P(NodeRewriteTest, EveryOtherNodeFamily) {
  std::set<std::uint8_t> families;
  std::function<void(const ErasedNode&)> collect = [&](const ErasedNode& node) {
    families.insert(family_of(node));
    for (const ErasedNode* child : node.children()) collect(*child);
  };
  for (const FamilyCase& c : registry_cases()) {
    check(c);
    collect(*c.build().root);
  }
  // Capture nodes are taken apart by the registry as they are built; no tree holds one.
  for (NodeFamily family : {NodeFamily::AllNodes, NodeFamily::AllEdges, NodeFamily::AllGroups, NodeFamily::EntityRoot,
                            NodeFamily::OperationContext, NodeFamily::Cache, NodeFamily::GroupedOperationContext,
                            NodeFamily::NestedGroupOperation})
    EXPECT_TRUE(families.count(static_cast<std::uint8_t>(family))) << static_cast<int>(family);
}

INSTANTIATE_TEST_SUITE_P(Orders, NodeRewriteTest, ::testing::Values(TraversalOrder::PreOrder, TraversalOrder::PostOrder),
                         [](const auto& info) { return info.param == TraversalOrder::PreOrder ? "PreOrder" : "PostOrder"; });

}  // namespace
}  // namespace rozodudo::query::testing
