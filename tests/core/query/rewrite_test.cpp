// The rewrite of every node type and the pass that walks a tree: unchanged
// trees come back as the very same nodes, a change rebuilds only the path
// above it, each slot is offered to the rules filed under its type in the
// group's traversal order, and series held by value are copied, never entered.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fixture.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/expressions/rewrite.hpp"
#include "query/optimizer/rewrite_pass.hpp"

namespace rozodudo::query::testing {
namespace {

// Each call builds a fresh tree, so two calls with the same name give expressions that are equal
// in content but made of different nodes. The tests lean on this to tell a twin from the node it
// replaces, by address.
DynExpressionHandle attribute_of(std::string_view name) {
  return call(all_nodes_expression(), "attribute", {attribute_name(AttributeName(name))});
}
DynExpressionHandle values() { return attribute_of("a"); }
DynExpressionHandle keys() { return attribute_of("b"); }
// Attribute a grouped by attribute b, again with new nodes at each call. Most grouped cases below
// start from it.
DynExpressionHandle grouped() { return call(values(), "group_by", {source(keys())}); }

// Every slot type a tree of these tests holds.
std::vector<TypeId128> every_slot() {
  // Grouped operands share one slot type, while lanes contribute one slot for each pairing of kind
  // and arity. A slot type left out here would get no test rule, and nodes in such a slot would be
  // missing from the log.
  std::vector<TypeId128> slots{grouped_slot()};
  for (int k = 0; k < kLaneKindCount; ++k)
    for (int a = 0; a < kArityCount; ++a) slots.push_back(lane_slot(static_cast<LaneKind>(k), static_cast<Arity>(a)));
  for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group}) slots.push_back(entity_slot(kind));
  return slots;
}

// A test rule under every slot type: it logs each node it is offered with the
// slot's type, and replaces the nodes it was told to.
struct Replacing {
  // Keyed by node address, not by content, so an equal node elsewhere in the tree is left alone.
  // The mapped NodeRef owns the replacement and keeps it alive until the pass asks for it.
  std::map<const ErasedNode*, NodeRef> replace;
  // Holds raw pointers in the order of the offers. Owning references here would raise the use
  // counts that some tests measure, so the trees must outlive the reading of this log.
  std::vector<std::pair<const ErasedNode*, TypeId128>> offered;
};

// The rules share ownership of the state, so a test can read the log after the group, often a
// temporary inside the call to pass, is gone.
RuleGroup replacing_group(const std::shared_ptr<Replacing>& state, TraversalOrder order) {
  RuleGroup group;
  group.traversal = order;
  for (TypeId128 slot : every_slot()) {
    // One rule is filed per slot, and it captures the slot it was made for. The log therefore
    // tells which bucket the node was offered under, not just that it was seen.
    group.rules[slot].push_back({make_rule(slot, [state, slot](NodeRef node, RewriteContext&) -> RewriteOutcome {
                                   // Logged before the lookup, so a node about to be replaced
                                   // appears under its old address and its replacement does not
                                   // appear on account of this call.
                                   state->offered.emplace_back(node.get(), slot);
                                   auto found = state->replace.find(node.get());
                                   // Moving the node back with a false flag declines the offer
                                   // without leaving another holder behind.
                                   if (found == state->replace.end()) return {std::move(node), false};
                                   // The replacement goes back as it is, with no check of its slot
                                   // type. Callers register twins of the same build so that the
                                   // new node fits the place of the old one.
                                   return {found->second, true};
                                 }),
                                 {}});
  }
  return group;
}

// Runs the groups with an empty mask list and an optimizer context that lasts for this one call.
// Tests that need masks call rewrite_children themselves.
RewriteOutcome pass(const std::vector<RuleGroup>& groups, const NodeRef& root, TypeId128 slot) {
  OptimizerContext optimizer;
  return rewrite_children(groups, {}, root, slot, optimizer);
}

// Renders the tree as text, so that two trees made of different nodes can be compared by what they
// contain.
std::string plan(const ErasedNode& node) {
  std::string out;
  draw_explain_tree(node, out);
  return out;
}

// Reads the family from bits 48 to 55 of the low word of the type id: the shift drops the 48 bits
// below and the cast keeps eight. A low word of 0x0003000000000001 gives 3. It has to follow the
// layout of the type ids.
std::uint8_t family_of(const ErasedNode& node) { return static_cast<std::uint8_t>(node.type_id().lo >> 48); }

// A tree built twice alike, and the slot type of each child of its root.
struct Built {
  NodeRef root;
  TypeId128 root_slot;
  // In the order of root->children(): entry i is the slot of child i. Literals, counts and
  // positions are not children and get no entry.
  std::vector<TypeId128> child_slots;
};
struct FamilyCase {
  std::string name;
  // A function rather than a finished tree, because check needs two separate builds of the same
  // case.
  std::function<Built()> build;
};

// Takes the root's slot from its expression. The operation table cases cannot use this, as they
// make a bare node with no handle around it and must work out the slot from the row.
Built built(const DynExpressionHandle& root, std::vector<TypeId128> child_slots) {
  return Built{root.root(), slot_of(root.expression()), std::move(child_slots)};
}

TypeId128 slot_of_handle(const DynExpressionHandle& h) { return slot_of(h.expression()); }

// Every node of the operation table in both families, its payload filled by
// its shape; arguments hold expressions so that each can change.
std::vector<FamilyCase> operation_table_cases() {
  std::vector<FamilyCase> cases;
  // Operation ids start at 1 and the last one equals kOperationCount, hence the inclusive bound.
  for (int id = 1; id <= kOperationCount; ++id) {
    const OperationRow& row = operation_row(static_cast<OperationId>(id));
    // Settles on the first supported lane in enum order: with lane 0 unsupported and lanes 1 and 2
    // supported, lane 1 is taken. IndexedValue stands if the row supports none.
    LaneKind lane = LaneKind::IndexedValue;
    for (int k = 0; k < kLaneKindCount; ++k)
      if (row.lanes[k].supported) {
        lane = static_cast<LaneKind>(k);
        break;
      }
    for (NodeFamily family : {NodeFamily::OperationContext, NodeFamily::GroupedOperationContext}) {
      // Built by hand instead of through call, so that each row is paired with both families and
      // its payload is set directly.
      const NodeTypeKey key{family, static_cast<std::uint16_t>(id), 1, lane, Arity::Unordered};
      // The key is copied because it is local to the loop. The row is captured by reference and
      // must outlive the returned cases, which run after this function has ended.
      cases.push_back({std::string(row.label) + (family == NodeFamily::OperationContext ? "" : " in groups"), [key, &row] {
                         const bool in_groups = key.family == NodeFamily::GroupedOperationContext;
                         // The context is an attribute tree or its grouped form whatever lane the
                         // key names. That is enough here, since the nodes are rebuilt and
                         // compared but never evaluated.
                         DynExpressionHandle context = in_groups ? grouped() : values();
                         // A function, so that a shape with two arguments gets two distinct nodes.
                         // With one shared node, replacing it would change two children at once
                         // and the test of a single changed place would fail.
                         auto argument = [] {
                           return convert_argument_corner(*DynArgument::from_source(values()), ArgumentElement::Value,
                                                          Alignment::Keyed, false);
                         };
                         OperationPayload payload;
                         // The context is child 0, and the argument slots are appended behind it
                         // in the order in which the node lists its children.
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
                             // 2^40 + 3 does not fit in 32 bits. A rebuild that passed the size
                             // through a 32-bit integer would leave 3, and the comparison in check
                             // would catch it.
                             payload.size = (std::uint64_t{1} << 40) + 3;
                             break;
                           case PayloadShape::SizedArgument:
                             // Falls through on purpose: this shape carries a count and also an
                             // argument, so a rebuild for a new argument must keep the 5.
                             payload.count = 5;
                             [[fallthrough]];
                           case PayloadShape::Argument:
                             payload.argument = argument();
                             slots.push_back(slot_of_handle(values()));
                             break;
                           case PayloadShape::TwoArguments:
                             payload.argument = argument();
                             // Filled by a second call and therefore a different node. The
                             // children are then context, argument, second, which is why two slots
                             // are pushed.
                             payload.second = argument();
                             slots.push_back(slot_of_handle(values()));
                             slots.push_back(slot_of_handle(values()));
                             break;
                           case PayloadShape::Set:
                             // Sets go through the membership conversion instead of the keyed one
                             // used for the other arguments, but still add one child in the slot
                             // of values().
                             payload.argument =
                                 convert_membership_argument(*DynArgument::from_source(values()), ArgumentElement::Value);
                             slots.push_back(slot_of_handle(values()));
                             break;
                           case PayloadShape::None:
                             break;
                         }
                         // The root is offered under the type of its result, not of its input: the
                         // row's output for the chosen lane, with the key's arity. A row that
                         // turned IndexedValue into IndexedMask would have its root in the
                         // IndexedMask slot. Grouped results share a single slot.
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
  // Two layers of grouping, a by b and then by c, for the operations that work below the outer
  // layer.
  auto twice = [] { return call(grouped(), "group_by", {source(attribute_of("c"))}); };
  std::vector<FamilyCase> cases{
      {"group_by", [] {
         // The handles are named so that the expected slots are read from the very expressions
         // that went into the tree.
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
         // The predicate is itself a tree built over groups: count per group, ungrouped with keys,
         // compared with 1. It is the second child of having, next to the groups being filtered.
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
      // Arguments whose slot differs from the context's.
      {"is_in an ordered set", [] {
         auto v = values();
         auto set = call(keys(), "sort");
         return built(call(v, "is_in", {source(set)}), {slot_of_handle(v), slot_of_handle(set)});
       }},
      {"add a single value", [] {
         auto v = values();
         auto one = call(keys(), "sum");
         return built(call(v, "add", {source(one)}), {slot_of_handle(v), slot_of_handle(one)});
       }},
      {"broadcast_via a mask via", [] {
         // Called twice, once for the grouping key and once for the via, so the two masks are
         // equal but do not share nodes and replacing the via leaves the grouping alone.
         auto big = [] { return call(attribute_of("c"), "greater_than", {literal(Value(std::int64_t{1}))}); };
         auto by_mask = call(call(values(), "group_by", {source(big())}), "sum");
         auto via = big();
         return built(call(by_mask, "broadcast_via", {ArgumentSource(via)}), {grouped_slot(), slot_of_handle(via)});
       }},
      {"is_in a literal list", [] {
         auto v = values();
         // Literals are stored as values and have no node, so the context is the one child
         // expected although the call has an argument.
         auto list = DynArgument::literal_values({DynValueOwned::scalar(Value(std::int64_t{1})), DynValueOwned::scalar(Value("x"))});
         return built(call(v, "is_in", {list}), {slot_of_handle(v)});
       }},
      {"is_in literal masks", [] {
         auto m = call(values(), "greater_than", {literal(Value(std::int64_t{1}))});
         return built(call(m, "is_in", {DynArgument::literal_masks({true})}), {slot_of_handle(m)});
       }},
      {"take", [] {
         // The position is a plain number in the node. A rebuild over a new sorted context must
         // carry it along, which shows in the drawn plan if it were lost.
         auto sorted = call(values(), "sort");
         return built(call(sorted, "take", {PositionArg{3}}), {slot_of_handle(sorted)});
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
  // These take groups and no further argument, so one shape of case serves them all. The names are
  // string literals, so capturing the pointer is enough for the lambda to use it later.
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
    // Two builds of one case: same content, no common nodes among the children. A child of the
    // twin can stand in for a child of x, and the result must still compare equal to x.
    const Built x = c.build();
    const Built twin = c.build();
    const std::vector<const ErasedNode*> children = x.root->children();
    const std::vector<const ErasedNode*> twins = twin.root->children();
    // Fatal on purpose, since child_slots is indexed by child position further down. It ends this
    // check, and the calling test goes on to its next case.
    ASSERT_EQ(children.size(), x.child_slots.size());
    const std::string before = plan(*x.root);

    // Unchanged: the node itself, one more holder of it and none of its children.
    auto holders = [&] {
      std::vector<long> counts;
      // Anything that shared() itself adds to the count is present in both readings and cancels
      // out when they are compared.
      for (const ErasedNode* child : children) counts.push_back(child->shared().use_count());
      return counts;
    };
    const std::vector<long> held = holders();
    // Taken before the pass. The group passed below is a temporary and is gone by the time the
    // counts are read again.
    const long root_held = x.root.use_count();
    auto quiet = std::make_shared<Replacing>();
    RewriteOutcome same = pass({replacing_group(quiet, GetParam())}, x.root, x.root_slot);
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.node, x.root);
    // The one extra holder is same.node. A rebuilt or forgotten copy of the root would instead
    // show up as a higher count on the children, which the next comparison covers.
    EXPECT_EQ(x.root.use_count(), root_held + 1);
    EXPECT_EQ(holders(), held);

    // One child at a time, each with a fresh state, so neither the log nor a replacement carries
    // over to the next round.
    for (std::size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(i);
      auto state = std::make_shared<Replacing>();
      state->replace[children[i]] = twins[i]->shared();
      RewriteOutcome out = pass({replacing_group(state, GetParam())}, x.root, x.root_slot);
      // Fatal, because the checks that follow compare the parts of a rebuilt node and mean nothing
      // without one.
      ASSERT_TRUE(out.changed);
      ASSERT_NE(out.node, x.root);
      EXPECT_EQ(out.node->type_id(), x.root->type_id());
      const std::vector<const ErasedNode*> now = out.node->children();
      ASSERT_EQ(now.size(), children.size());
      // Compared by address. With three children and i = 1 the expected list is old child 0, twin
      // child 1, old child 2, so needlessly rebuilding an untouched sibling fails here.
      for (std::size_t j = 0; j < now.size(); ++j) EXPECT_EQ(now[j], j == i ? twins[i] : children[j]) << j;
      EXPECT_TRUE(out.node->dyn_eq(*x.root));
      EXPECT_EQ(plan(*out.node), before);
      // Nodes outside the operation families have no such payload and skip this. The arguments are
      // left out because one of them may be the part that changed; the children compared above
      // cover them.
      if (const OperationPayload* payload = x.root->operation_payload()) {
        const OperationPayload* rebuilt = out.node->operation_payload();
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_EQ(rebuilt->identifier, payload->identifier);
        EXPECT_EQ(rebuilt->count, payload->count);
        EXPECT_EQ(rebuilt->size, payload->size);
      }
      // The whole log is searched, since other nodes are offered too. It is enough that the child
      // appears once under the expected slot.
      bool offered = false;
      for (const auto& [node, slot] : state->offered)
        if (node == children[i]) offered = offered || slot == x.child_slots[i];
      EXPECT_TRUE(offered) << "not offered under its slot type";
      // Other holders may still use the old node, so a rebuild has to make a new one and leave the
      // children of the old one in place.
      EXPECT_EQ(x.root->children(), children) << "the old node changed";
    }
  }
};

TEST_P(NodeRewriteTest, EveryRowOfTheOperationTableInBothFamilies) {
  std::set<PayloadShape> shapes;
  for (const FamilyCase& c : operation_table_cases()) check(c);
  for (int id = 1; id <= kOperationCount; ++id) shapes.insert(operation_row(static_cast<OperationId>(id)).payload);
  // Ten is the number of shapes handled by the switch in operation_table_cases. A new shape needs
  // an arm there and a higher number here.
  EXPECT_EQ(shapes.size(), 10u) << "a payload shape has no row to test it";
}

TEST_P(NodeRewriteTest, EveryOtherNodeFamily) {
  std::set<std::uint8_t> families;
  // Walks whole trees, because a family may occur only below a root. It is a std::function so that
  // it can call itself.
  std::function<void(const ErasedNode&)> collect = [&](const ErasedNode& node) {
    families.insert(family_of(node));
    for (const ErasedNode* child : node.children()) collect(*child);
  };
  for (const FamilyCase& c : registry_cases()) {
    check(c);
    // The temporary tree lives until the end of this statement, so the references taken during the
    // walk stay valid.
    collect(*c.build().root);
  }
  // Capture nodes are taken apart by the registry as they are built; no tree holds one.
  for (NodeFamily family : {NodeFamily::AllNodes, NodeFamily::AllEdges, NodeFamily::AllGroups, NodeFamily::EntityRoot,
                            NodeFamily::OperationContext, NodeFamily::Cache, NodeFamily::GroupedOperationContext,
                            NodeFamily::NestedGroupOperation})
    EXPECT_TRUE(families.count(static_cast<std::uint8_t>(family))) << static_cast<int>(family);
}

// Node-only is left out: it offers just the root, so a replacement registered for a child would
// never be applied and check would fail at its first changed child.
INSTANTIATE_TEST_SUITE_P(Orders, NodeRewriteTest, ::testing::Values(TraversalOrder::PreOrder, TraversalOrder::PostOrder),
                         [](const auto& info) { return info.param == TraversalOrder::PreOrder ? "PreOrder" : "PostOrder"; });

// Every node of a tree, children before parents.
void nodes_of(const ErasedNode& node, std::vector<const ErasedNode*>& out) {
  // A node reached through two parents is listed twice, as no record of visited nodes is kept.
  for (const ErasedNode* child : node.children()) nodes_of(*child, out);
  out.push_back(&node);
}

TEST(TreeRewrite, OnlyThePathAboveAChangeIsRebuilt) {
  auto build = [] {
    auto once = call(all_nodes_expression(), "neighbors", {EdgeDirectionArg{2}});
    auto twice = call(once, "neighbors", {EdgeDirectionArg{2}});
    auto v = call(twice, "attribute", {attribute_name("a")});
    // Returns the inner neighbors next to the whole tree, so the test can name the deep node to
    // replace without searching for it.
    return std::pair{once.root(), call(v, "add", {source(keys())})};
  };
  auto [deep, x] = build();
  auto [twin, y] = build();
  auto state = std::make_shared<Replacing>();
  // The replaced node lies three levels below the root: sum, attribute, outer neighbors, inner
  // neighbors. The b side of the sum is not on that path.
  state->replace[deep.get()] = twin;
  RewriteOutcome out = pass({replacing_group(state, TraversalOrder::PostOrder)}, x.root(), slot_of_handle(x));
  ASSERT_TRUE(out.changed);

  // These lists hold addresses. The old tree, the twin and the result all stay alive to the end of
  // the test, so a new node cannot reuse an address from the earlier lists.
  std::vector<const ErasedNode*> before, after, replacement;
  nodes_of(*x.root(), before);
  nodes_of(*out.node, after);
  nodes_of(*twin, replacement);
  std::vector<const ErasedNode*> built;
  for (const ErasedNode* node : after)
    if (std::find(before.begin(), before.end(), node) == before.end() &&
        std::find(replacement.begin(), replacement.end(), node) == replacement.end())
      built.push_back(node);
  // The second neighbors, the attribute and the sum: nothing else is new.
  EXPECT_EQ(built.size(), 3u);
  // The replacement happened on the context side, so the rebuilt sum must carry over the argument
  // it had.
  EXPECT_EQ(out.node->operation_payload()->argument, x.root()->operation_payload()->argument);
  EXPECT_EQ(plan(*out.node), plan(*x.root()));
}

// Each traversal's order of offering slots to the rules, with and without a
// replacement on the way: pre-order walks into what a rule left in a slot,
// post-order offers a rebuilt node after its operands and does not enter a
// replacement, node-only offers the root alone.
TEST(TreeRewrite, EachTraversalVisitsInItsOrder) {
  struct Case {
    const char* name;
    TraversalOrder order;
    bool replace;
    std::vector<std::string> offered;
  };
  // A prime marks nodes that come from the twin or were rebuilt. Pre-order replacing goes: add,
  // then a, which becomes the twin, then on into root' and nodes', then the b side. Post-order has
  // already walked below a when it is replaced, so it goes on to b and ends with the rebuilt add'.
  const std::vector<Case> cases{
      {"pre-order", TraversalOrder::PreOrder, false, {"add", "a", "root", "nodes", "b", "root", "nodes"}},
      {"post-order", TraversalOrder::PostOrder, false, {"nodes", "root", "a", "nodes", "root", "b", "add"}},
      {"node-only", TraversalOrder::NodeOnly, false, {"add"}},
      {"pre-order replacing", TraversalOrder::PreOrder, true, {"add", "a", "root'", "nodes'", "b", "root", "nodes"}},
      {"post-order replacing", TraversalOrder::PostOrder, true, {"nodes", "root", "a", "nodes", "root", "b", "add'"}},
      {"node-only replacing", TraversalOrder::NodeOnly, true, {"add"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = values();
    auto twin = values();
    auto x = call(a, "add", {source(keys())});
    // The root of the twin is left unnamed. Were a replacement offered again to the rules of the
    // same group, it would show as "?" and fail the case.
    std::map<const ErasedNode*, std::string> names{{x.root().get(), "add"}, {a.root().get(), "a"}};
    // Names the two nodes under an attribute, its root and the node set below that. The mark tells
    // the twin's nodes from the equal ones in the original.
    auto name_entity_root = [&](const NodeRef& attribute, const std::string& mark) {
      const ErasedNode* root = attribute->children()[0];
      names[root] = "root" + mark;
      names[root->children()[0]] = "nodes" + mark;
    };
    name_entity_root(a.root(), "");
    name_entity_root(twin.root(), "'");
    // The handle for b was a temporary inside the call, so its node is taken from the tree, where
    // the context is child 0 and the argument child 1.
    const NodeRef b = x.root()->children()[1]->shared();
    names[b.get()] = "b";
    name_entity_root(b, "");

    auto state = std::make_shared<Replacing>();
    if (c.replace) state->replace[a.root().get()] = twin.root();
    RewriteOutcome out = pass({replacing_group(state, c.order)}, x.root(), slot_of_handle(x));
    // Node-only never reaches a, so nothing changes even when a replacement for it is registered.
    EXPECT_EQ(out.changed, c.replace && c.order != TraversalOrder::NodeOnly);
    std::vector<std::string> offered;
    for (const auto& [node, slot] : state->offered) {
      auto found = names.find(node);
      // The rebuilt sum did not exist when the names were given, so it is recognised as the root
      // of the outcome. Another unnamed node becomes "?", which no expected list contains.
      offered.push_back(found == names.end() ? (node == out.node.get() ? "add'" : "?") : found->second);
    }
    EXPECT_EQ(offered, c.offered);
  }
}

// A held series is copied with an empty optimize-once cell where the node
// carries it by value (a membership set, a via), kept with its argument
// elsewhere, and never entered: the rules never see its expression.
TEST(TreeRewrite, SeriesAreCopiedNeverEntered) {
  const Quorvel record = record_of({.nodes = {{1, attrs({{"a", Value(std::int64_t{1})}})}}});
  struct Case {
    const char* name;
    std::function<DynExpressionHandle(const std::shared_ptr<const BoundSeries>&)> build;
    // Whether a rebuilt node ends up with its own copy of the series, seen below as one more
    // holder of the inner expression.
    bool copied;
  };
  const std::vector<Case> cases{
      {"membership set", [](const auto& s) { return call(values(), "is_in", {DynArgument::from_source(s)}); }, true},
      {"via", [](const auto& s) { return call(call(grouped(), "sum"), "broadcast_via", {ArgumentSource(s)}); }, true},
      {"via below the outer layer",
       [](const auto& s) {
         auto twice = call(grouped(), "group_by", {source(attribute_of("c"))});
         return call(call(twice, "sum"), "broadcast_via", {ArgumentSource(s)});
       },
       true},
      {"value argument", [](const auto& s) { return call(values(), "add", {DynArgument::from_source(s)}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DynExpressionHandle inner = values();
    auto series = std::make_shared<const BoundSeries>(record, inner, shared_default_optimizer());
    // Fills the optimize-once cell up front. The later check that the series is still optimized
    // then shows that copying did not empty the original, and the counts below already include
    // whatever this step holds.
    series->optimized();
    DynExpressionHandle x = c.build(series);
    // Baselines, taken after the node is built, so the references it holds are part of them.
    const long series_holders = series.use_count();
    const long root_holders = inner.root().use_count();

    auto state = std::make_shared<Replacing>();
    RewriteOutcome same = pass({replacing_group(state, TraversalOrder::PreOrder)}, x.root(), slot_of_handle(x));
    EXPECT_EQ(same.node, x.root());
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(root_holders, inner.root().use_count()) << "an unchanged node kept a copy";

    const DynExpressionHandle twin = c.build(series);
    // Replaces the context, not the series. The node must be rebuilt for that reason, which forces
    // a decision on what to do with the series it carries unchanged.
    state->replace[x.root()->children()[0]] = twin.root()->children()[0]->shared();
    RewriteOutcome out = pass({replacing_group(state, TraversalOrder::PreOrder)}, x.root(), slot_of_handle(x));
    ASSERT_TRUE(out.changed);
    // The state served both passes, so this covers the offers of the unchanged run as well as of
    // the changed one.
    for (const auto& [node, slot] : state->offered) EXPECT_NE(node, inner.root().get()) << "the series was entered";
    EXPECT_TRUE(series->is_optimized());
    // A copy holds the same expression beside the old series; nothing else does.
    EXPECT_EQ(series.use_count(), series_holders + 1);  // the twin
    // A copied series refers to the same expression, which adds one holder of its root. An
    // argument that is kept whole adds none.
    EXPECT_EQ(inner.root().use_count(), root_holders + (c.copied ? 1 : 0));
    EXPECT_TRUE(out.node->dyn_eq(*x.root()));
  }
}

// Only an expression without a missing policy is rewritten; every other
// argument form answers itself, whatever the rules would do inside it.
TEST(TreeRewrite, OnlyPlainExpressionArgumentsAreRewritten) {
  struct Case {
    const char* name;
    std::function<CallArgument(const DynExpressionHandle&)> argument;
    bool rewritten;
  };
  // In the last case the expression under test is the default for missing values while values() is
  // the main operand, so that position is shown to be closed to the rules too.
  const std::vector<Case> cases{
      {"expression", [](const auto& e) { return source(e); }, true},
      {"dropping", [](const auto& e) { return DynArgument::drop_missing(e); }, false},
      {"replacing", [](const auto& e) { return DynArgument::replace_missing(e, DynValueOwned::scalar(Value(std::int64_t{0}))); }, false},
      {"replacing by an expression",
       [](const auto& e) { return DynArgument::replace_missing(values(), ArgumentSource(e)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DynExpressionHandle inner = keys();
    const DynExpressionHandle x = call(values(), "add", {c.argument(inner)});
    auto state = std::make_shared<Replacing>();
    // The same replacement is registered in each case, so the outcome depends on the form of the
    // argument alone.
    state->replace[inner.root().get()] = keys().root();
    RewriteOutcome out = pass({replacing_group(state, TraversalOrder::PostOrder)}, x.root(), slot_of_handle(x));
    EXPECT_EQ(out.changed, c.rewritten);
    // The flag and the node must agree: an unrewritten argument gives back the very same root, a
    // rewritten one gives a different root.
    EXPECT_EQ(out.node == x.root(), !c.rewritten);
  }
}

// The rules of one slot type at one slot: each enabled rule once, in order,
// on what the previous one answered; the flags or-ed.
TEST(RuleApplication, RulesOfTheSlotTypeRunInOrder) {
  const TypeId128 slot = lane_slot(LaneKind::IndexedValue, Arity::Unordered);
  const TypeId128 other = lane_slot(LaneKind::IndexedMask, Arity::Unordered);
  // Three equal trees with different addresses, so a rule can tell which one it was handed.
  const NodeRef n = values().root(), m = values().root(), p = values().root();
  std::vector<std::string> calls;
  // A rule named `name` that turns `from` into `to` and declines anything else.
  auto rule = [&](std::string name, NodeRef from, NodeRef to, bool claims_change = true) {
    // The call log is captured by reference and has to outlive the rules. claims_change lets a
    // rule report a change of its own choosing, independent of the node it returns.
    return CompiledRule{make_rule(slot, [&calls, name, from, to, claims_change](NodeRef node, RewriteContext&) -> RewriteOutcome {
                          // Logged before the rule decides, so a rule that declines still counts
                          // as having run.
                          calls.push_back(name);
                          if (node != from) return {std::move(node), false};
                          return {to, claims_change};
                        }),
                        {}};
  };
  struct Case {
    const char* name;
    std::function<RuleGroup()> group;
    // No value means that a null mask pointer is handed to the context, which leaves the rules
    // enabled.
    std::optional<EnabledRuleMask> mask;
    NodeRef expected;
    bool changed;
    std::vector<std::string> calls;
  };
  auto with = [](std::vector<std::pair<TypeId128, std::vector<CompiledRule>>> entries) {
    RuleGroup group;
    for (auto& [type, rules] : entries) group.rules[type] = std::move(rules);
    return group;
  };
  // Flag i belongs to rule i of that slot type's list.
  auto mask_of = [](TypeId128 type, std::vector<bool> flags) {
    EnabledRuleMask mask;
    mask[type] = std::move(flags);
    return mask;
  };
  // In the first chain x turns n into m, then y, which waits for n, declines m; the result is m
  // and the flag from x survives. With x masked off, y is handed n itself and answers p. A mask
  // without an entry for the slot type disables nothing.
  const std::vector<Case> cases{
      {"no rules at all", [&] { return RuleGroup{}; }, std::nullopt, n, false, {}},
      {"no rules of the slot type", [&] { return with({{other, {rule("x", n, m)}}}); }, mask_of(slot, {true}), n, false, {}},
      {"the first replaces, the second declines", [&] { return with({{slot, {rule("x", n, m), rule("y", n, p)}}}); },
       std::nullopt, m, true, {"x", "y"}},
      {"both in turn", [&] { return with({{slot, {rule("x", n, m), rule("y", m, p)}}}); }, std::nullopt, p, true,
       {"x", "y"}},
      {"every rule masked off", [&] { return with({{slot, {rule("x", n, m), rule("y", m, p)}}}); },
       mask_of(slot, {false, false}), n, false, {}},
      {"the first masked off", [&] { return with({{slot, {rule("x", n, m), rule("y", n, p)}}}); },
       mask_of(slot, {false, true}), p, true, {"y"}},
      {"a mask without the slot type", [&] { return with({{slot, {rule("x", n, m), rule("y", m, p)}}}); },
       mask_of(other, {false}), p, true, {"x", "y"}},
      {"a change claimed on the same node", [&] { return with({{slot, {rule("x", n, n, true)}}}); }, std::nullopt, n,
       true, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    const RuleGroup group = c.group();
    OptimizerContext optimizer;
    // The context holds plain pointers, so the group, the optimizer and the case with its mask
    // must live through the call.
    RewriteContext context{&group, &optimizer, c.mask ? &*c.mask : nullptr, TraversalOrder::NodeOnly};
    RewriteOutcome out = apply_compiled_rules(context, slot, n);
    EXPECT_EQ(out.node, c.expected);
    EXPECT_EQ(out.changed, c.changed);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(RuleApplication, ARuleFiledUnderAnotherTypeIsABrokenInvariant) {
  const TypeId128 slot = lane_slot(LaneKind::IndexedValue, Arity::Unordered);
  RuleGroup group;
  group.rules[slot].push_back(
      {make_rule(grouped_slot(), [](NodeRef node, RewriteContext&) { return RewriteOutcome{std::move(node), false}; }), {}});
  // Neither an optimizer nor a mask is needed, as the mismatch is expected to be found before the
  // rule runs.
  RewriteContext context{&group, nullptr, nullptr, TraversalOrder::NodeOnly};
  try {
    apply_compiled_rules(context, slot, values().root());
    FAIL() << "no fault";
  } catch (const InternalFault& fault) {
    // Compares the exact text, so rewording the message means changing this line as well.
    EXPECT_STREQ(fault.what(), "Compiled rule must hold an erased rule matching its expression bucket");
  }
}

// A pass runs every group over the tree the previous one left, and reports a
// change when any did; a type whose rules are all masked off is still walked.
TEST(TreeRewrite, GroupsOfAPassRunInTurn) {
  auto a = values();
  auto twin = values();
  auto x = call(a, "add", {source(keys())});
  auto replacing = std::make_shared<Replacing>();
  replacing->replace[a.root().get()] = twin.root();
  // Has no replacements and serves purely as a log of what the second group is offered.
  auto watching = std::make_shared<Replacing>();
  const std::vector<RuleGroup> groups{replacing_group(replacing, TraversalOrder::PreOrder),
                                      replacing_group(watching, TraversalOrder::PostOrder)};
  EnabledRuleMask off;
  // One flag is enough, because replacing_group files a single rule under each slot type.
  off[slot_of_handle(x)] = {false};  // the sum and both attributes
  OptimizerContext optimizer;
  // Masks are matched to groups by position: none for the first, which may replace a, and off for
  // the second.
  RewriteOutcome out = rewrite_children(groups, {std::nullopt, off}, x.root(), slot_of_handle(x), optimizer);
  ASSERT_TRUE(out.changed);
  EXPECT_EQ(out.node->children()[0], twin.root().get());
  std::set<const ErasedNode*> seen;
  for (const auto& [node, slot] : watching->offered) seen.insert(node);
  // The old sum, the rebuilt sum and the twin attribute all sit in masked slots or are gone from
  // the tree, so the second group's log must contain none of them.
  EXPECT_FALSE(seen.count(x.root().get()) || seen.count(out.node.get()) || seen.count(twin.root().get()));
  // This node belongs to the twin and lies below two masked slots. Seeing it shows that the second
  // group was given the tree left by the first and walked on down.
  EXPECT_TRUE(seen.count(twin.root()->children()[0])) << "the walk stopped at a masked slot";
}


}  // namespace
}  // namespace rozodudo::query::testing
