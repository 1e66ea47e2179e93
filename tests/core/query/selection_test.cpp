/*
 * Runs evaluate_selection on hand-made lanes over a record of nodes 1, 2 and 3, and compares the
 * identifiers it yields under the plain and the dropping policy. A test pairs a lane descriptor
 * with a root that holds a closure; the closure builds the lane from the graph state once the
 * selection is evaluated. Descriptor and closure are written separately, so they have to agree on
 * lane kind and arity. The classification test at the end needs no record: it asks
 * classify_selection about descriptors alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/quorvel/state/lookups.hpp"
#include "fixture.hpp"
#include "query/selection.hpp"

namespace rozodudo::query::testing {
namespace {

// A root that yields a lane made for the state it is evaluated on.
class LaneSource final : public ErasedNode {
 public:
  using Make = std::function<DynLane(const GraphState&)>;
  explicit LaneSource(Make make) : ErasedNode(1), make_(std::move(make)) {}
  TypeId128 type_id() const override { return TypeId128{0x5e1, 0x1}; }
  IdentityParts identity_parts() const override { return {}; }
  // Hands back this same node, so a rewrite keeps the closure in place.
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write("Source"); }
  // The closure runs anew for each evaluation, which lets a test evaluate one handle first plain
  // and then dropping. A closure must therefore build its lane without using up what it captured.
  EvalResult evaluate(const EvalContext& context) const override { return make_(context.graph); }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return {}; }

 private:
  Make make_;
};

using MaskElement = IndexedElement<Mask>;
using Ids = std::vector<Identifier>;

ShapeDescriptor over_nodes(ValueDescriptor value) {
  return ShapeDescriptor::indexed_by(IndexDescriptor::of(Domain::NodeIndex), std::move(value));
}
ValueDescriptor node_index_values() { return ValueDescriptor::index_value(IndexDescriptor::of(Domain::NodeIndex)); }

// Kind and arity of the expression are read off the descriptor, so a test states them once there.
// The lane made by the closure has to carry the same two, as IndexedMask and Unordered do in
// masks().
DynExpressionHandle handle_of(LaneDescriptor state, LaneSource::Make make) {
  return pair_dynamic_handle(
      DynExpression{false, lane_kind_of(state), state.arity(), std::make_shared<LaneSource>(std::move(make))},
      std::move(state));
}

// The lookup result is dereferenced unchecked, so the key must name a node of the record: 1, 2 or
// 3 here.
std::uint32_t node_at(const GraphState& graph, std::int64_t key) { return lookup_node(graph, NodeIndex(key))->value; }

// A multiple lane of (node key, mask) pairs; a key of 0 is a failed element.
DynExpressionHandle masks(std::vector<std::pair<std::int64_t, bool>> pairs) {
  return handle_of(LaneDescriptor::lane(over_nodes(ValueDescriptor::value(Domain::Mask)), Arity::Unordered),
                   [pairs](const GraphState& graph) {
                     std::vector<MaskElement> elements;
                     for (auto [key, mask] : pairs) {
                       // A failed element still needs an index and takes that of node 1; the mask
                       // paired with the 0 is ignored. So {0, true} stands for a failure at node
                       // 1.
                       if (key == 0)
                         elements.push_back({DynIndex::node(node_at(graph, 1)),
                                             Part<Mask>::failed_with(new_evaluation_cache_mismatch_failure("X"))});
                       else elements.push_back({DynIndex::node(node_at(graph, key)), Part<Mask>(mask)});
                     }
                     return DynLane::make<LaneKind::IndexedMask, Arity::Unordered>(
                         std::make_unique<VectorStream<MaskElement>>(std::move(elements)));
                   });
}

// A bare or indexed multiple lane of node index values.
DynExpressionHandle index_values(std::vector<std::int64_t> keys, bool indexed) {
  ShapeDescriptor shape = indexed ? over_nodes(node_index_values()) : ShapeDescriptor::bare(node_index_values());
  return handle_of(LaneDescriptor::lane(std::move(shape), Arity::Ordered), [keys, indexed](const GraphState&) {
    // The value holds the key itself and is not looked up in the graph, which is how a lane can
    // name node 9 although the record lacks it.
    auto value = [](std::int64_t key) {
      return DynValue::index(DynIndexView{IndexDomain::Node, DynIndexView::Payload(std::in_place_index<1>, IdentifierRef(key))});
    };
    if (indexed) {
      std::vector<IndexedElement<DynValue>> elements;
      // The identifiers selected follow the values, not these positions: keys {2, 9, 2, 1} sit at
      // positions 0 to 3 and select 2, 9 and 1.
      for (std::size_t i = 0; i < keys.size(); ++i) elements.push_back({DynIndex::positional(i), Part(value(keys[i]))});
      return DynLane::make<LaneKind::IndexedValue, Arity::Ordered>(
          std::make_unique<VectorStream<IndexedElement<DynValue>>>(std::move(elements)));
    }
    std::vector<Part<DynValue>> elements;
    for (std::int64_t key : keys) elements.push_back(Part(value(key)));
    return DynLane::make<LaneKind::BareValue, Arity::Ordered>(
        std::make_unique<VectorStream<Part<DynValue>>>(std::move(elements)));
  });
}

Ids ids(std::initializer_list<std::int64_t> keys) {
  Ids out;
  for (std::int64_t k : keys) out.push_back(Identifier(k));
  return out;
}

// Needs an outcome that carries an error, so tests assert the Failed status first. The cast to a
// reference throws std::bad_cast if the cause is not a Failure, which ends the test instead of
// yielding a wrong name.
std::string failure_kind_of(const SelectionOutcome& outcome) {
  UnderlyingError underlying = outcome.error->underlying();
  const auto* cause = std::get<const ErrorCause*>(underlying);
  return std::string(dynamic_cast<const Failure&>(*cause).kind().name);
}

class SelectionTest : public ::testing::Test {
 protected:
  // The order 1, 2, 3 matters: plain masks give their result in it.
  Quorvel record = record_of({.nodes = {{1, attrs({})}, {2, attrs({})}, {3, attrs({})}}});

  // The two helpers differ in the policy alone, so different results for one handle come from the
  // policy.
  SelectionOutcome plain(const DynExpressionHandle& h) {
    return evaluate_selection(h, record, EntityKind::Node, SelectionPolicy::Plain);
  }
  SelectionOutcome dropping(const DynExpressionHandle& h) {
    return evaluate_selection(h, record, EntityKind::Node, SelectionPolicy::Dropping);
  }
};

// Plain settles on one mask per node: the later false overrides the true of node 1, node 2 counts
// once, node 3 is false, leaving {2}. Dropping takes the elements one by one and yields a node for
// each true mask, hence 1, 2, 2.
TEST_F(SelectionTest, PlainMaskKeepsTheLastMaskOfANodeAndDroppingKeepsEveryTrueOne) {
  auto h = masks({{1, true}, {1, false}, {2, true}, {2, true}, {3, false}});
  EXPECT_EQ(plain(h).identifiers, ids({2}));
  EXPECT_EQ(dropping(h).identifiers, ids({1, 2, 2}));
}

TEST_F(SelectionTest, PlainMaskFollowsTheRecordOrderAndNeedsEveryNode) {
  EXPECT_EQ(plain(masks({{3, true}, {2, false}, {1, true}})).identifiers, ids({1, 3}));
  // Node 2 has no mask, and plain fails instead of reading the gap as false. Dropping accepts the
  // same lane and keeps its order, 3 before 1.
  SelectionOutcome uncovered = plain(masks({{3, true}, {1, true}}));
  ASSERT_EQ(uncovered.status, SelectionOutcome::Status::Failed);
  EXPECT_EQ(failure_kind_of(uncovered), "UncoveredIndices");
  EXPECT_EQ(dropping(masks({{3, true}, {1, true}})).identifiers, ids({3, 1}));
}

TEST_F(SelectionTest, AFailedElementWinsOverCoverage) {
  // Both faults are present: node 1 carries a failed element and node 3 has no mask. The raised
  // failure is the one reported.
  SelectionOutcome outcome = plain(masks({{0, true}, {2, true}}));
  ASSERT_EQ(outcome.status, SelectionOutcome::Status::Failed);
  EXPECT_EQ(failure_kind_of(outcome), "RaisedFailures");
}

TEST_F(SelectionTest, IndexValuesAreDeduplicatedAndTheDroppingFormLeavesOutWhatTheRecordLacks) {
  // Repeats go and the first occurrence sets the order. Plain passes 9 on although the record has
  // no such node; dropping leaves it out.
  EXPECT_EQ(plain(index_values({2, 9, 2, 1}, true)).identifiers, ids({2, 9, 1}));
  EXPECT_EQ(dropping(index_values({2, 9, 2, 1}, true)).identifiers, ids({2, 1}));
  EXPECT_EQ(plain(index_values({3, 3}, false)).identifiers, ids({3}));
  // Bare index values are no selection under dropping, which is a status of its own and not a
  // failure.
  EXPECT_EQ(dropping(index_values({3}, false)).status, SelectionOutcome::Status::NotASelection);
}

TEST_F(SelectionTest, AUnitSelectionKeepsLaneOrderAndRepeats) {
  auto h = handle_of(LaneDescriptor::lane(over_nodes(ValueDescriptor::unit()), Arity::Ordered),
                     [](const GraphState& graph) {
                       std::vector<IndexedElement<Unit>> elements;
                       // A unit carries no information, so the index of the element is what gets
                       // selected. Nothing is deduplicated, unlike index values: 2, 1, 2 stays as
                       // it is.
                       for (std::int64_t key : {2, 1, 2}) elements.push_back({DynIndex::node(node_at(graph, key)), {}});
                       return DynLane::make<LaneKind::IndexedUnit, Arity::Ordered>(
                           std::make_unique<VectorStream<IndexedElement<Unit>>>(std::move(elements)));
                     });
  EXPECT_EQ(plain(h).identifiers, ids({2, 1, 2}));
  EXPECT_EQ(dropping(h).identifiers, ids({2, 1, 2}));
}

// The coverage rule for lanes of many masks does not reach a single one: no node has a mask here,
// yet the outcome is an empty selection and not UncoveredIndices.
TEST_F(SelectionTest, ASingleMaskWithoutElementSelectsNothing) {
  auto h = handle_of(LaneDescriptor::lane(over_nodes(ValueDescriptor::value(Domain::Mask)), Arity::Single),
                     [](const GraphState&) {
                       return DynLane::make<LaneKind::IndexedMask, Arity::Single>(std::optional<MaskElement>());
                     });
  SelectionOutcome outcome = plain(h);
  EXPECT_EQ(outcome.status, SelectionOutcome::Status::Selected);
  EXPECT_TRUE(outcome.identifiers.empty());
}

TEST(SelectionClassification, ByDescriptorAndPolicy) {
  using P = SelectionPolicy;
  using S = SelectionDescriptor;
  const auto mask = ValueDescriptor::value(Domain::Mask);
  struct Row {
    LaneDescriptor lane;
    EntityKind kind;
    P policy;
    std::optional<S> expected;
  };
  // An empty expected value means the lane is no selection. The rows pair near neighbours: a mask
  // lane over nodes fails to match edges, and a single mask or bare index values pass under Plain
  // but not under Dropping. Scalar values and a group around a mask lane are refused even under
  // Plain.
  const Row rows[] = {
      {LaneDescriptor::lane(over_nodes(mask), Arity::Unordered), EntityKind::Node, P::Plain, S::Mask},
      {LaneDescriptor::lane(over_nodes(mask), Arity::Unordered), EntityKind::Edge, P::Plain, std::nullopt},
      {LaneDescriptor::lane(over_nodes(mask), Arity::Single), EntityKind::Node, P::Plain, S::Mask},
      {LaneDescriptor::lane(over_nodes(mask), Arity::Single), EntityKind::Node, P::Dropping, std::nullopt},
      {LaneDescriptor::lane(over_nodes(ValueDescriptor::unit()), Arity::Ordered), EntityKind::Node, P::Dropping, S::Unit},
      {LaneDescriptor::lane(ShapeDescriptor::bare(node_index_values()), Arity::Ordered), EntityKind::Node, P::Plain,
       S::IndexValue},
      {LaneDescriptor::lane(ShapeDescriptor::bare(node_index_values()), Arity::Ordered), EntityKind::Node,
       P::Dropping, std::nullopt},
      {LaneDescriptor::lane(over_nodes(ValueDescriptor::value(Domain::Scalar)), Arity::Ordered), EntityKind::Node,
       P::Plain, std::nullopt},
      {LaneDescriptor::group(IndexDescriptor::of(Domain::NodeIndex), IndexDescriptor::of(Domain::Value),
                             LaneDescriptor::lane(over_nodes(mask), Arity::Unordered)),
       EntityKind::Node, P::Plain, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(classify_selection(row.lane, row.kind, row.policy), row.expected);
}

}  // namespace
}  // namespace rozodudo::query::testing
