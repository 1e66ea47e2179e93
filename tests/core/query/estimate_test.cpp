// Node estimates: each node family answers its own rule from its context's
// estimate, group layers are adjusted only where the operation applies, and
// statistics are read once per cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "fixture.hpp"
#include "query/expressions/cache.hpp"
#include "query/expressions/estimates.hpp"
#include "query/expressions/operation_context.hpp"
#include "query/optimizer/builtins.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query::testing {
namespace {

using rozodudo::testing::expect_fault;

using U = std::optional<std::uint64_t>;
using S = std::optional<double>;
// Stands for an unset field in the expectation tables. It converts to both optionals, so one word
// serves for rows, distinct and selectivity, and it differs from 0: {10, 0, no} claims that there
// are no distinct values, {10, no, no} that their number is not known.
constexpr std::nullopt_t no = std::nullopt;

// Ten nodes: "a" holds five values, "b" two, "c" three; one edge.
Quorvel ten_nodes() {
  StateRows rows;
  rows.groups = {"g"};
  // The cycles 5, 2 and 3 differ from each other and from the ten rows, so an estimate that reads
  // the wrong attribute, or falls back to the row count, gives a different number. Expectations
  // further down rest on them: equality on "a" is 1/5 = 0.2, and grouping by "b" makes two groups
  // of five.
  for (std::int64_t i = 0; i < 10; ++i)
    rows.nodes.push_back({i, attrs({{"a", Value(i % 5)}, {"b", Value(i % 2)}, {"c", Value(i % 3)}})});
  rows.edges = {{0, 1}};
  return record_of(rows);
}

// The lane starts from all nodes, so over ten_nodes() each attribute has ten rows, whatever its
// number of distinct values. A name that no node carries keeps the ten rows and gets 0 distinct
// values.
DynExpressionHandle attribute_of(std::string_view name) {
  return call(all_nodes_expression(), "attribute", {attribute_name(AttributeName(name))});
}
// Over ten_nodes() the keys "b" give an outer layer {2, 2} and leave 10 / 2 = 5 rows in each
// group, with at most 5 distinct values.
DynExpressionHandle by_b() { return call(attribute_of("a"), "group_by", {source(attribute_of("b"))}); }
// Groups inside groups: the five rows of a "b" group are split by the three values of "c". That
// puts a layer {3, 3} under {2, 2}, and 5 / 3 rounds up to 2 rows innermost.
DynExpressionHandle by_b_then_c() { return call(by_b(), "group_by", {source(attribute_of("c"))}); }
DynExpressionHandle a_is(std::int64_t v) { return call(attribute_of("a"), "equal_to", {literal(Value(v))}); }

// The fields of each layer, outermost first.
struct Level {
  // The three fields stand in the order in which Estimate's own are brace-initialised, so {10, 5,
  // 0.25} reads the same as either type. The group payload, Estimate's fourth field, is left out:
  // its nesting becomes the position in the vector.
  U rows, distinct;
  S selectivity;
};
// Follows the group_payload pointers until one is null, so an ungrouped estimate gives one level
// and each layer of groups adds one. The fields are copied out, and the result may outlive the
// estimate, which callers use by passing temporaries.
std::vector<Level> levels(const Estimate& e) {
  std::vector<Level> out;
  for (const Estimate* at = &e; at; at = at->group_payload.get()) out.push_back({at->rows, at->distinct, at->selectivity});
  return out;
}
// The ASSERT lines return from this helper alone, not from the test that called it. A table loop
// therefore goes on to its next case after a mismatch, and the caller's SCOPED_TRACE tells which
// case it was.
void expect_levels(const Estimate& e, const std::vector<Level>& expected) {
  const std::vector<Level> got = levels(e);
  // Must come before the loop, which indexes both vectors by the size of the first. It also
  // catches a layer too many or too few, which the fields by themselves would not show.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("level " + std::to_string(i));
    EXPECT_EQ(got[i].rows, expected[i].rows);
    EXPECT_EQ(got[i].distinct, expected[i].distinct);
    // Presence is asserted first because the next line dereferences both sides once the first is
    // set. The comparison there allows for rounding, since values such as 0.2 * 0.2 need not be
    // bit-equal to the literal 0.04.
    ASSERT_EQ(got[i].selectivity.has_value(), expected[i].selectivity.has_value());
    if (got[i].selectivity) { EXPECT_DOUBLE_EQ(*got[i].selectivity, *expected[i].selectivity); }
  }
}

// Each call has a fresh cache, so no case can lean on a statistic that an earlier one computed.
// Tests that count statistics must not go through here: they keep a StatisticCache of their own
// and call estimate on the node.
Estimate estimate_of(const Quorvel& record, const NodeRef& root) {
  StatisticCache statistics(*record.state);
  return root->estimate(*record.state, statistics);
}
Estimate estimate_of(const Quorvel& record, const DynExpressionHandle& h) { return estimate_of(record, h.root()); }

struct TreeCase {
  std::string name;
  // Called in the loop after the trace is set, so each case builds its own tree and a check that
  // fails on the way is reported under the case's name.
  std::function<DynExpressionHandle()> build;
  std::vector<Level> expected;
};

// One tree per node family and rule, built through the registry; no two
// neighbouring rules give the same answer, so a family on a default shows.
TEST(NodeEstimate, EveryFamilyAnswersItsOwnRule) {
  const Quorvel record = ten_nodes();
  auto summed = [] { return call(by_b(), "sum"); };
  // With "a" at five distinct values, equality passes 1/5 = 0.2 and its negation 0.8. The
  // conjunction is 0.2 * 0.2 = 0.04, the disjunction 0.2 + 0.2 - 0.04 = 0.36. The filter keeps 10
  // * 0.2 = 2 rows and cuts the distinct values from 5 to 2, as there cannot be more of them than
  // rows. Ungrouping the sums multiplies two groups by one row each.
  const std::vector<TreeCase> cases{
      {"all nodes", [] { return all_nodes_expression(); }, {{10, 10, no}}},
      {"all edges", [] { return all_edges_expression(); }, {{1, 1, no}}},
      {"all groups", [] { return all_groups_expression(); }, {{1, 1, no}}},
      {"attribute over entities", [] { return attribute_of("a"); }, {{10, 5, no}}},
      {"attribute of a missing name", [] { return attribute_of("nope"); }, {{10, 0, no}}},
      {"equality", [] { return a_is(1); }, {{10, no, 0.2}}},
      {"inequality", [] { return call(attribute_of("a"), "not_equal_to", {literal(Value(std::int64_t{1}))}); },
       {{10, no, 0.8}}},
      {"negation", [] { return call(a_is(1), "not"); }, {{10, no, 0.8}}},
      {"conjunction", [] { return call(a_is(1), "and", {source(a_is(2))}); }, {{10, no, 0.04}}},
      {"disjunction", [] { return call(a_is(1), "or", {source(a_is(2))}); }, {{10, no, 0.36}}},
      {"membership by list",
       [] {
         // Two listed values out of five distinct give 2/5 = 0.4. The case after it passes an
         // expression of ten rows instead, and 10/5 is capped at 1.0. Its two distinct values
         // would have given 0.4 too, so the pair shows that the argument counts by its rows.
         return call(attribute_of("a"), "is_in",
                     {DynArgument::literal_values({DynValueOwned::scalar(Value(std::int64_t{1})),
                                                   DynValueOwned::scalar(Value(std::int64_t{2}))})});
       },
       {{10, no, 0.4}}},
      {"membership by expression", [] { return call(attribute_of("a"), "is_in", {source(attribute_of("b"))}); },
       {{10, no, 1.0}}},
      {"comparison", [] { return call(attribute_of("a"), "greater_than", {literal(Value(std::int64_t{1}))}); },
       {{10, no, no}}},
      {"value mapping", [] { return call(attribute_of("a"), "add", {literal(Value(std::int64_t{1}))}); }, {{10, no, no}}},
      {"filter", [] { return call(attribute_of("a"), "filter", {source(a_is(1))}); }, {{2, 2, no}}},
      {"pass-through", [] { return call(attribute_of("a"), "sort"); }, {{10, 5, no}}},
      {"take", [] { return call(call(attribute_of("a"), "sort"), "take", {PositionArg{3}}); }, {{3, 3, no}}},
      {"one row", [] { return call(call(attribute_of("a"), "on_error_raise"), "n_unique"); }, {{1, 1, no}}},
      {"at most one row", [] { return call(attribute_of("a"), "sum"); }, {{1, no, no}}},
      {"distinct only", [] { return call(call(call(attribute_of("a"), "on_error_raise"), "sort"), "drop_duplicates"); }, {{no, 5, no}}},
      {"unknown", [] { return call(attribute_of("a"), "errors"); }, {{no, no, no}}},
      {"cache", [] { return cache_expression(a_is(1)); }, {{10, no, 0.2}}},
      {"group_by", [] { return by_b(); }, {{2, 2, no}, {5, 5, no}}},
      {"group_by in groups", [] { return by_b_then_c(); }, {{2, 2, no}, {3, 3, no}, {2, 2, no}}},
      {"sum in groups", summed, {{2, 2, no}, {1, no, no}}},
      {"ungroup", [summed] { return call(summed(), "ungroup"); }, {{2, no, no}}},
      {"ungroup_keyed", [summed] { return call(summed(), "ungroup_keyed"); }, {{2, 2, no}}},
      {"keys", [summed] { return call(summed(), "keys"); }, {{2, 2, no}}},
      {"broadcast", [summed] { return call(summed(), "broadcast"); }, {{no, 2, no}}},
      {"broadcast_via", [summed] { return call(summed(), "broadcast_via", {ArgumentSource(attribute_of("c"))}); },
       {{10, 2, no}}},
      {"key_errors", [] { return call(by_b(), "key_errors"); }, {{no, no, no}}},
      {"on_key_error_drop", [] { return call(by_b(), "on_key_error_drop"); }, {{2, 2, no}, {5, 5, no}}},
      {"on_bucket_error_drop", [] { return call(by_b(), "on_bucket_error_drop"); }, {{no, no, no}, {5, 5, no}}},
      {"keys below the outer layer", [] { return call(by_b_then_c(), "keys"); }, {{2, 2, no}, {3, 3, no}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_levels(estimate_of(record, c.build()), c.expected);
  }
}

// An operation inside groups leaves every layer above the innermost as the
// context had it; with one layer or two alike.
TEST(NodeEstimate, GroupedOperationsChangeOnlyTheInnermostPayload) {
  const Quorvel record = ten_nodes();
  // Both entries are functions, not handles, so each round builds its context anew: first with one
  // layer of groups, then with two.
  for (auto grouped : {by_b, by_b_then_c}) {
    const DynExpressionHandle context = grouped();
    const std::vector<Level> before = levels(estimate_of(record, context));
    for (const char* op : {"count", "sort"}) {
      SCOPED_TRACE(op);
      const std::vector<Level> after = levels(estimate_of(record, call(context, op)));
      ASSERT_EQ(after.size(), before.size());
      // Stops one short of the end because the innermost level is the one the operation may
      // change. Writing i + 1 < size rather than i < size - 1 also keeps an empty vector from
      // wrapping round to a huge unsigned bound.
      for (std::size_t i = 0; i + 1 < before.size(); ++i) {
        EXPECT_EQ(after[i].rows, before[i].rows);
        EXPECT_EQ(after[i].distinct, before[i].distinct);
      }
    }
    // The loop above would also pass if count changed nothing at all, so the innermost rows are
    // checked to become 1. The last line makes sure they were not 1 before: they are 5 under one
    // layer and 2 under two.
    const std::vector<Level> counted = levels(estimate_of(record, call(context, "count")));
    EXPECT_EQ(counted.back().rows, U{1});
    EXPECT_NE(before.back().rows, U{1});
  }
}

TEST(NodeEstimate, AttributeReadsItsStatisticOncePerCache) {
  const Quorvel record = ten_nodes();
  const DynExpressionHandle a = attribute_of("a");
  // One cache is kept through the whole test, since computed() adds up over its life. The order of
  // the calls matters to the numbers: 2 after the first read, still 2 after the repeats, 3 once
  // "b" is read.
  StatisticCache statistics(*record.state);
  EXPECT_EQ(a.root()->estimate(*record.state, statistics).distinct, U{5});
  EXPECT_EQ(statistics.computed(), 2u);  // the node count and the attribute
  // The argument is a second handle, built apart from the first. The count stays at 2 because a
  // statistic is held for what it measures and not for the node that asked.
  EXPECT_EQ(call(a, "add", {source(attribute_of("a"))}).root()->estimate(*record.state, statistics).rows, U{10});
  EXPECT_EQ(a.root()->estimate(*record.state, statistics).distinct, U{5});
  EXPECT_EQ(statistics.computed(), 2u);
  // Another attribute is one more statistic.
  EXPECT_EQ(attribute_of("b").root()->estimate(*record.state, statistics).distinct, U{2});
  // Only the statistic of "b" is new; the node count from the first call is used again. With a
  // second node count this would be 4.
  EXPECT_EQ(statistics.computed(), 3u);
}

// A cache for the rows alone counts no distinct values, a walk over every
// value, and leaves them unknown.
TEST(NodeEstimate, ARowsOnlyCacheCountsNoDistinctValues) {
  const Quorvel record = ten_nodes();
  // The tag selects the constructor. An estimate must then leave distinct unset rather than report
  // 0, which the rules read as a known absence of values.
  StatisticCache rows_only(*record.state, StatisticCache::RowsOnly{});
  const Estimate e = attribute_of("a").root()->estimate(*record.state, rows_only);
  EXPECT_EQ(e.rows, U{10});
  EXPECT_FALSE(e.distinct);
  EXPECT_EQ(rows_only.computed(), 1u);  // the node count
}

// A context or argument whose estimate is fixed.
class FixedNode final : public ErasedNode {
 public:
  explicit FixedNode(Estimate e) : ErasedNode(1), e_(std::move(e)) {}
  TypeId128 type_id() const override { return TypeId128{0x66, 0x78}; }
  IdentityParts identity_parts() const override { return {}; }
  // Hands back the node itself and reports no change, so a rewrite passing over it has nothing to
  // rebuild.
  RewriteOutcome rewrite(RewriteContext&) const override { return {shared(), false}; }
  void explain(ExplainWriter& writer) const override { writer.write("Fixed"); }
  // Estimating must not run the plan. Should a rule evaluate its context to learn its size, the
  // test stops here instead of passing slowly.
  EvalResult evaluate(const EvalContext&) const override { fault("fixed node evaluated"); }
  // Ignores the record and the cache, so a statistic counted in a test comes from the operation
  // above this node and never from the context itself.
  Estimate estimate(const GraphState&, StatisticCache&) const override { return e_; }

 private:
  Estimate e_;
};
// The counterpart of FixedNode for the argument slot of an OperationPayload. Its estimate is just
// as independent of record and cache, and its type id differs in the second half, which keeps the
// two kinds apart.
class FixedArgument final : public ErasedArgument {
 public:
  explicit FixedArgument(Estimate e) : ErasedArgument(1), e_(std::move(e)) {}
  TypeId128 type_id() const override { return TypeId128{0x66, 0x79}; }
  IdentityParts identity_parts() const override { return {}; }
  void explain(ExplainWriter& writer) const override { writer.write("Fixed"); }
  Estimate estimate(const GraphState&, StatisticCache&) const override { return e_; }
  std::pair<ArgumentRef, bool> rewrite(RewriteContext&) const override { return {shared(), false}; }
  bool dropping() const override { return false; }

 private:
  Estimate e_;
};

// The rule each operation takes, as the estimate rules list their members.
std::string rule_of(OperationId id, LaneKind lane, std::uint8_t variant) {
  using O = OperationId;
  // Index, Attribute and InGroup each follow two rules: on the unit lane one rule, on the other
  // lanes another. The remaining operations do not look at the lane.
  const bool unit = lane == LaneKind::IndexedUnit;
  // There is no default label. An operation missing from the list falls through to "none", a name
  // expected_of does not know, and so fails the table test under its own label. A new operation
  // therefore has to be listed here with its rule.
  switch (id) {
    case O::OnErrorRaiseWhen: case O::SortBy: case O::OnErrorRaise: case O::Shuffle: case O::Unorder:
    case O::ReverseOrder: case O::Enumerate: case O::Sort:
      return "pass-through";
    case O::Index:
      return unit ? "entity index" : "pass-through";
    case O::Add: case O::Subtract: case O::Multiply: case O::Divide: case O::Modulo: case O::Power:
    case O::Absolute: case O::Negate: case O::Sign: case O::Ceil: case O::Floor: case O::Round: case O::SquareRoot:
    case O::CubeRoot: case O::Exponential: case O::Logarithm: case O::Lowercase: case O::Uppercase: case O::Trim:
    case O::TrimStart: case O::TrimEnd: case O::Reverse: case O::Length: case O::Slice: case O::PadStart:
    case O::PadEnd: case O::StripPrefix: case O::StripSuffix: case O::Clip: case O::ReplaceAll: case O::Replace:
    case O::CastBool: case O::CastDateTime: case O::CastDuration: case O::CastFloat: case O::CastInt:
    case O::CastString: case O::TransitionAttributeName: case O::TransitionAttributeNameIndex:
    case O::TransitionBoolIndex: case O::TransitionFailureKindIndex: case O::TransitionFailureKind:
    case O::TransitionGroupIndex: case O::TransitionMask: case O::TransitionNodeIndex:
    case O::TransitionPositionalIndex: case O::TransitionScalar: case O::TransitionValueIndex: case O::ChildIndex:
    case O::ParentIndex: case O::EdgeCount: case O::NodeCount:
      return "value mapping";
    case O::IsDuplicated: case O::IsBool: case O::IsDateTime: case O::IsDuration: case O::IsFloat: case O::IsInt:
    case O::IsNull: case O::IsString: case O::ErrorKind: case O::ErrorKindName: case O::Resolve:
    case O::HasAttribute: case O::DiscardIndex: case O::DiscardValue:
      return "rows only";
    case O::OnErrorReplace: case O::Inherit:
      // Only the lowest bit is read: variant 0 keeps the context's row count, variant 1 leaves
      // everything unknown. For most other operations the variant does not choose the rule, though
      // it may still choose between nodes and edges.
      return (variant & 1) ? "unknown" : "rows only";
    case O::GreaterThan: case O::GreaterThanOrEqualTo: case O::LessThan: case O::LessThanOrEqualTo:
    case O::StartsWith: case O::EndsWith: case O::Contains: case O::Matches:
      return "comparison";
    case O::Split: case O::OnErrorDrop: case O::Errors: case O::Attributes: case O::ViaNodes: case O::ViaGroups:
    case O::ViaMemberEdges: case O::ViaEdges: case O::ViaNeighbors: case O::Edges: case O::Neighbors: case O::Nodes:
    case O::Groups: case O::MemberEdges:
      return "unknown";
    case O::Mode: case O::Unique: case O::DropDuplicates: return "distinct only";
    case O::Count: case O::All: case O::Any: case O::UniqueCount: return "one row";
    case O::First: case O::Last: case O::Random: case O::Sum: case O::Product: case O::Mean: case O::Median:
    case O::Minimum: case O::Maximum: case O::StandardDeviation: case O::Variance:
      return "at most one row";
    case O::Take: return "take";
    case O::EqualTo: return "equality";
    case O::NotEqualTo: return "inequality";
    case O::IsIn: return "membership";
    case O::Not: return "negation";
    case O::And: return "and";
    case O::Or: return "or";
    case O::ExclusiveOr: return "xor";
    case O::Filter: return "filter";
    case O::Select: return "selection";
    case O::Attribute: return unit ? "unit attribute" : "attribute";
    case O::SourceEndpoint: case O::TargetEndpoint: return "endpoint";
    case O::InGroup: return unit ? "group membership" : "in group by value";
  }
  return "none";
}

// What each rule gives over the context {10, 5, 0.25}, a payload counting 3,
// an argument {2, 2, 0.5} and the name "k": 8 distinct values on nodes, none
// on edges; the group "k" has 3 node members and no edge.
Level expected_of(const std::string& rule, Arity arity, bool edges) {
  // Worked from the context {10, 5, 0.25} and the argument {2, 2, 0.5}: inequality is 1 - 1/5 =
  // 0.8 and membership 2/5 = 0.4. "and" is 0.25 * 0.5 = 0.125, "or" 0.75 - 0.125 = 0.625, "xor"
  // 0.75 - 2 * 0.125 = 0.5. The filter keeps 10 * 0.5 = 5 rows, and take caps both counts at 3.
  // Changing the context, the argument or the count means working these out again.
  const std::map<std::string, Level> fixed{
      {"pass-through", {10, 5, 0.25}}, {"value mapping", {10, no, 0.25}}, {"rows only", {10, no, no}},
      {"comparison", {10, no, no}},    {"unknown", {no, no, no}},          {"distinct only", {no, 5, no}},
      {"one row", {1, 1, no}},         {"at most one row", {1, no, no}},   {"take", {3, 3, no}},
      {"equality", {10, no, 0.2}},     {"inequality", {10, no, 0.8}},      {"membership", {10, no, 0.4}},
      {"negation", {10, 5, 0.75}},     {"and", {10, 5, 0.125}},            {"or", {10, 5, 0.625}},
      {"xor", {10, 5, 0.5}},           {"filter", {5, 5, 0.25}},           {"entity index", {10, 10, 0.25}},
      {"endpoint", {10, 5, no}},       {"in group by value", {10, 5, no}},
  };
  if (const auto found = fixed.find(rule); found != fixed.end()) return found->second;
  // The one rule here that answers by arity, which is why the table test walks three arities for
  // each operation.
  if (rule == "selection") {
    if (arity == Arity::Definite) return {1, 1, no};
    if (arity == Arity::Single) return {10, 10, no};
    return {5, 5, no};
  }
  // On a unit lane the distinct values are those of the whole statistic, 8 for nodes. By value
  // they are the lower of that 8 and the context's 5. No edge carries "k", so both give 0 there.
  if (rule == "unit attribute") return {10, edges ? 0 : 8, no};
  if (rule == "attribute") return {10, edges ? 0 : 5, no};
  // Three node members over the context's ten rows make 0.3; without edge members the share is
  // 0.0, which is known and not unset.
  if (rule == "group membership") return {10, 5, edges ? 0.0 : 0.3};
  // Records the failure without stopping, so the table loop still reports the other operations.
  // The empty level returned after it will usually fail its own comparison as well.
  ADD_FAILURE() << "no rule " << rule;
  return {};
}

// Every row of the operation table, on every lane kind it serves, in both
// families: the node answers the rule its operation is listed under, the
// grouped one at its innermost layer with the groups as they came.
TEST(NodeEstimate, EveryOperationOfTheTableAnswersItsOwnRule) {
  StateRows rows;
  rows.groups = {"k"};
  // Ten nodes over i % 8 take the values 0 to 7, so 8 distinct values against ten rows, and nodes
  // 0, 1 and 2 form the group. The counts 10, 8, 5 and 3 all differ, so a rule that takes the
  // wrong one shows.
  for (std::int64_t i = 0; i < 10; ++i)
    rows.nodes.push_back({i, attrs({{"k", Value(i % 8)}}), i < 3 ? std::vector<GroupIndex>{"k"} : std::vector<GroupIndex>{}});
  const Quorvel record = record_of(rows);
  const Estimate c{10, 5, 0.25};
  const NodeRef plain = std::make_shared<FixedNode>(c);
  // The same context, put as the payload under a layer {2, 2}. The grouped node must give the
  // plain answer one layer down and leave the {2, 2} above it alone.
  const NodeRef grouped =
      std::make_shared<FixedNode>(Estimate{2, 2, no, std::make_shared<const Estimate>(c)});
  // Name, argument and count are all filled in, so this one payload serves each row of the table;
  // an operation reads the parts its rule needs.
  OperationPayload payload;
  payload.identifier = Identifier("k");
  payload.argument = std::make_shared<FixedArgument>(Estimate{2, 2, 0.5});
  payload.count = 3;
  int checked = 0;
  // Operation ids run from 1 to kOperationCount inclusive, so the bound is <= and 0 names no row.
  // The cast relies on the ids having no gaps.
  for (int op = 1; op <= kOperationCount; ++op) {
    const OperationId id = static_cast<OperationId>(op);
    const OperationRow& row = operation_row(id);
    for (int k = 0; k < kLaneKindCount; ++k) {
      if (!row.lanes[k].supported) continue;
      const LaneKind lane = static_cast<LaneKind>(k);
      const bool has_variants = row.variant != VariantRule::None;
      for (std::uint8_t variant : has_variants ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{0})
        for (Arity arity : {Arity::Ordered, Arity::Single, Arity::Definite}) {
          // Variant 1 means edges, except for rows whose variant tells how the argument is
          // reached; there it says nothing about the kind of entity.
          const bool edges = variant == 1 && row.variant != VariantRule::ArgumentRoad;
          const Level expected = expected_of(rule_of(id, lane, variant), arity, edges);
          SCOPED_TRACE(std::string(row.label) + " lane " + std::to_string(k) + " variant " + std::to_string(variant) +
                       " arity " + std::to_string(static_cast<int>(arity)));
          NodeTypeKey key{NodeFamily::OperationContext, static_cast<std::uint16_t>(op), variant, lane, arity};
          expect_levels(estimate_of(record, new_operation_context(key, plain, payload)), {expected});
          // Only the family changes. Operation, lane, variant and arity stay as the plain node had
          // them, so a difference between the two answers comes from the grouping alone.
          key.family = NodeFamily::GroupedOperationContext;
          expect_levels(estimate_of(record, new_operation_context(key, grouped, payload)), {{2, 2, no}, expected});
          ++checked;
        }
    }
  }
  // Guards against a table loop that skips nearly everything. One supported lane per operation,
  // without variants, would give exactly three checks each, one per arity, so the total has to be
  // above that.
  EXPECT_GT(checked, 3 * kOperationCount);

  // The typed nodes the optimizer builds answer the rule of their operation.
  for (OperationId id : {OperationId::Not, OperationId::Take, OperationId::DiscardIndex, OperationId::DiscardValue})
    for (std::uint8_t typed : {kTypedNodeIndex, kTypedEdgeIndex, kTypedBit}) {
      SCOPED_TRACE(std::string(operation_row(id).label) + " typed " + std::to_string(typed));
      const NodeTypeKey key{NodeFamily::OperationContext, static_cast<std::uint16_t>(id), typed, LaneKind::IndexedMask,
                            Arity::Ordered};
      // The typed marker goes into the key as its variant, while the expected rule is asked with
      // variant 0: typing a node must not change its estimate.
      expect_levels(estimate_of(record, new_operation_context(key, plain, payload)),
                    {expected_of(rule_of(id, LaneKind::IndexedMask, 0), Arity::Ordered, false)});
    }
}

// The edges of the rules: empty counts, unknown inputs, caps.
TEST(EstimateRules, EdgesOfTheOperationRules) {
  const Quorvel record = ten_nodes();
  struct Case {
    std::string name;
    EstimateRule rule;
    Estimate c;
    // An empty {} here is an argument about which nothing is known, not one without rows. "or with
    // one side unknown" relies on this: its selectivity comes out unset.
    Estimate argument;
    std::uint64_t count;
    Level expected;
  };
  using R = EstimateRule;
  // Equality over 0 distinct values gives 1.0 instead of dividing by zero, and inequality over one
  // value 1 - 1 = 0.0. Membership of 7 in 3 is capped at 1.0, but 0 in 0 is 0.0, since an empty
  // list matches nothing. The exclusive or of certainties is 1 + 1 - 2 = 0.0. The filter takes 3 *
  // 0.5 = 1.5 rows up to 2.
  const std::vector<Case> cases{
      {"take 0", R::Take, {10, 4, no}, {}, 0, {0, 0, no}},
      {"take over nothing known", R::Take, {}, {}, 3, {no, no, no}},
      {"equality over no distinct values", R::Equality, {10, 0, no}, {}, 0, {10, no, 1.0}},
      {"inequality over one distinct value", R::Inequality, {10, 1, no}, {}, 0, {10, no, 0.0}},
      {"membership capped", R::Membership, {10, 3, no}, {7, 7, no}, 0, {10, no, 1.0}},
      {"membership over unknown distinct values", R::Membership, {10, no, no}, {7, 7, no}, 0, {10, no, no}},
      {"membership of no rows over none distinct", R::Membership, {10, 0, no}, {0, 0, no}, 0, {10, no, 0.0}},
      {"at most one row of none", R::AtMostOneRow, {0, 0, no}, {}, 0, {0, no, no}},
      {"at most one row of unknown rows", R::AtMostOneRow, {no, 4, no}, {}, 0, {no, no, no}},
      {"one row of anything", R::OneRow, {}, {}, 0, {1, 1, no}},
      {"or with one side unknown", R::Or, {10, 4, 0.5}, {}, 0, {10, 4, no}},
      {"and of halves", R::And, {10, 4, 0.5}, {1, 1, 0.5}, 0, {10, 4, 0.25}},
      {"exclusive or of certainties", R::ExclusiveOr, {10, 4, 1.0}, {1, 1, 1.0}, 0, {10, 4, 0.0}},
      {"negation without selectivity", R::Negation, {10, 4, no}, {}, 0, {10, 4, no}},
      {"filter over three rows at one half", R::Filter, {3, 3, no}, {1, 1, 0.5}, 0, {2, 2, no}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationPayload payload;
    payload.count = c.count;
    payload.argument = std::make_shared<FixedArgument>(c.argument);
    StatisticCache statistics(*record.state);
    // The operation in the key is 0, which stands for no row of the table. The rule under test is
    // the one passed in directly, so these cases do not depend on which operation uses it.
    const NodeTypeKey key{NodeFamily::OperationContext, 0, 0, LaneKind::IndexedValue, Arity::Ordered};
    expect_levels(estimate_operation(c.rule, key, payload, c.c, *record.state, statistics), {c.expected});
  }
  // A filter whose mask tells nothing hands the context back, layers included.
  const Estimate layered{2, 2, no, std::make_shared<const Estimate>(Estimate{5, 5, no})};
  OperationPayload unknown_mask;
  unknown_mask.argument = std::make_shared<FixedArgument>(Estimate{});
  StatisticCache statistics(*record.state);
  const Estimate kept = estimate_operation(EstimateRule::Filter, NodeTypeKey{}, unknown_mask, layered, *record.state,
                                           statistics);
  // Compares the pointers, not the contents: the layers must be the context's own, shared and not
  // copied. The next line then compares the values.
  EXPECT_EQ(kept.group_payload, layered.group_payload);
  expect_levels(kept, levels(layered));
}

// InGroup on unit lanes: the share of the context's rows that the group's
// members make, read from the group-members statistic once per cache.
TEST(NodeEstimate, InGroupReadsTheMembersOfItsGroup) {
  StateRows rows;
  rows.groups = {"k", "none"};
  for (std::int64_t i = 0; i < 10; ++i)
    rows.nodes.push_back({i, {}, i < 3 ? std::vector<GroupIndex>{"k"} : std::vector<GroupIndex>{}});
  rows.edges = {{0, 1}};
  const Quorvel record = record_of(rows);
  struct Case {
    std::string name;
    Estimate c;
    const char* group;
    std::uint8_t variant;
    S selectivity;
  };
  // Three members over two rows would be 1.5 and is capped at 1.0. Zero rows give 0.0 without a
  // division, while unknown rows leave the share unset. A group the record lacks counts as one
  // without members and is no error.
  const std::vector<Case> cases{
      {"three of ten", {10, 4, no}, "k", 0, 0.3},
      {"more members than rows", {2, 2, no}, "k", 0, 1.0},
      {"no rows", {0, 0, no}, "k", 0, 0.0},
      {"unknown rows", {no, 4, no}, "k", 0, no},
      {"a group without members", {10, 4, no}, "none", 0, 0.0},
      {"a group the record lacks", {10, 4, no}, "zz", 0, 0.0},
      {"edge members", {10, 4, no}, "k", 1, 0.0},
  };
  // Shared by all cases, unlike the cache in estimate_of, because the total at the end shows what
  // was read again and what was reused. The contexts are FixedNodes, so no node count enters it.
  StatisticCache statistics(*record.state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationPayload payload;
    payload.identifier = Identifier(c.group);
    const NodeRef node = new_operation_context(
        NodeTypeKey{NodeFamily::OperationContext, static_cast<std::uint16_t>(OperationId::InGroup), c.variant,
                    LaneKind::IndexedUnit, Arity::Unordered},
        std::make_shared<FixedNode>(c.c), payload);
    // Rows and distinct must come through as the context had them; a mask says what share passes
    // and removes no row itself.
    expect_levels(node->estimate(*record.state, statistics), {{c.c.rows, c.c.distinct, c.selectivity}});
  }
  // Node members of "k" (asked four times), of "none" and "zz", edge members of "k".
  EXPECT_EQ(statistics.computed(), 4u);
}

// A grouped node stands only over a grouped context, a nested group
// operation only over as many layers as its depth.
TEST(EstimateRules, LayersMissingUnderGroupedNodesStopTheCall) {
  const auto inner = [](const Estimate& e) { return e; };
  // The first estimate has no group payload, so there is no layer to apply the function to.
  // Treating it as ungrouped would hide a wrongly built plan, hence the fault.
  expect_fault([&] { lift_estimate(Estimate{10, 5, no}, inner); }, kLiftWithoutPayload);
  const Estimate one_layer{2, 2, no, std::make_shared<const Estimate>(Estimate{5, 5, no})};
  // Level 1 is the first payload below the outer layer, the deepest that one_layer has. Level 2,
  // asked below, would need a second payload and faults.
  expect_levels(estimate_at_level(one_layer, 1, [](const Estimate&) { return Estimate{1, 1, no}; }),
                {{2, 2, no}, {1, 1, no}});
  expect_fault([&] { estimate_at_level(one_layer, 2, inner); }, kNestedWithoutPayload);

  const Quorvel record = ten_nodes();
  // Built outside expect_fault on purpose of the check: making a grouped node over an ungrouped
  // context does not fail, and the fault must come from estimating it.
  const NodeRef count_in_groups = new_operation_context(
      NodeTypeKey{NodeFamily::GroupedOperationContext, static_cast<std::uint16_t>(OperationId::Count), 0,
                  LaneKind::IndexedValue, Arity::Ordered},
      std::make_shared<FixedNode>(Estimate{10, 5, no}), {});
  expect_fault([&] { estimate_of(record, count_in_groups); }, kLiftWithoutPayload);
}

// A series argument is estimated as optimized, against its own record, with
// statistics of its own: the estimate makes the series optimize once.
TEST(NodeEstimate, ASeriesArgumentIsEstimatedOptimizedOverItsOwnRecord) {
  const Quorvel record = ten_nodes();
  StateRows three;
  for (std::int64_t i = 0; i < 3; ++i) three.nodes.push_back({i, attrs({{"a", Value(i)}})});
  // Has three rows where the outer record has ten, so an argument estimated against the wrong
  // record gives a different number: membership would then be 10/5, capped at 1.0, and not 3/5 =
  // 0.6.
  const Quorvel other = record_of(three);
  for (const char* form : {"is_in", "broadcast_via"}) {
    SCOPED_TRACE(form);
    auto series = std::make_shared<const BoundSeries>(other, attribute_of("a"), shared_default_optimizer());
    const bool membership = std::string(form) == "is_in";
    const DynExpressionHandle h =
        membership ? call(attribute_of("a"), "is_in", {DynArgument::from_source(series)})
                   : call(call(by_b(), "sum"), "broadcast_via", {ArgumentSource{series}});
    // Must be asked before the estimate, which is what makes the series optimize; afterwards the
    // check could not tell who did it.
    EXPECT_FALSE(series->is_optimized());
    StatisticCache statistics(*record.state);
    const Estimate first = h.root()->estimate(*record.state, statistics);
    EXPECT_TRUE(series->is_optimized());
    // The address is kept to compare later. If the second estimate optimized again into a new
    // form, optimized() would return a reference to another object.
    const OptimizedForm* form_seen = &series->optimized();
    // Three rows of the other record against five distinct values here; the
    // via gives its rows, with the two groups' sums as distinct values.
    expect_levels(first, {membership ? Level{10, no, 0.6} : Level{3, 2, no}});
    // The series' statistics stay with the series: this cache holds only its own.
    EXPECT_EQ(statistics.computed(), membership ? 2u : 3u);
    expect_levels(h.root()->estimate(*record.state, statistics), levels(first));
    EXPECT_EQ(&series->optimized(), form_seen);
  }
}

// A plan marks a sort whose lane its estimate puts at `kWholeSortFrom` rows
// or more, or a gather of edges or neighbours from `kWholeGatherFrom`,
// wherever it stands: an evaluation then goes to the pool whole.
TEST(PlanEstimate, ASortOrAGatherOfALongLaneMarksThePlan) {
  StateRows rows;
  // An eighth above the sort threshold. The whole lane lies over it, while the fifth that passes
  // a_is(1) would be about 0.225 of the threshold and lie under it, so the filtered case shows
  // which count is used. The gather cases need this length to reach kWholeGatherFrom too.
  const auto n = static_cast<std::int64_t>(kWholeSortFrom + kWholeSortFrom / 8);
  for (std::int64_t i = 0; i < n; ++i) rows.nodes.push_back({i, attrs({{"a", Value(i % 5)}, {"b", Value(i)}})});
  const Quorvel large = record_of(rows);
  // The same plans over ten nodes must not be marked, which shows that the mark depends on the
  // length and not merely on a sort or gather being present.
  const Quorvel small = ten_nodes();
  const DynExpressionHandle filtered =
      call(call(all_nodes_expression(), "filter", {source(a_is(1))}), "attribute", {attribute_name(AttributeName("b"))});
  const struct {
    const char* name;
    DynExpressionHandle plan;
    bool long_on_large;
  } cases[] = {
      {"sort", call(attribute_of("a"), "sort"), true},
      {"sort_by", call(all_nodes_expression(), "sort_by", {source(attribute_of("b"))}), true},
      {"sort under a position", call(call(attribute_of("a"), "sort"), "first"), true},
      // A fifth of the rows pass the filter, but only the distinct values
      // would tell: by rows alone the lane counts whole.
      {"sort of a filtered lane", call(filtered, "sort"), true},
      {"median", call(attribute_of("a"), "median"), false},
      {"neighbours", call(call(all_nodes_expression(), "neighbors", {EdgeDirectionArg{2}}), "count"), true},
      {"edges", call(all_nodes_expression(), "edges", {EdgeDirectionArg{1}}), true},
      {"an attribute of neighbours", call(call(all_nodes_expression(), "neighbors", {EdgeDirectionArg{0}}), "attribute",
                                         {attribute_name(AttributeName("b"))}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new BoundSeries for each record, because the mark belongs to the plan as optimized for
    // that record. The flag is read while the temporary still lives, within the same expression.
    EXPECT_EQ(BoundSeries(large, c.plan, shared_default_optimizer()).optimized().goes_whole, c.long_on_large);
    EXPECT_FALSE(BoundSeries(small, c.plan, shared_default_optimizer()).optimized().goes_whole);
  }
}

TEST(EstimateRules, GroupingAndUngrouping) {
  // Ten rows over three keys are 3.33 and round up to 4 per group; the 5 distinct values are then
  // capped at those 4, and the selectivity moves inward unchanged. Without keys both layers are 0
  // and nothing is divided. With unknown rows both layers stay unknown, though the key count is
  // known.
  const Estimate grouped = estimate_grouped_payload(Estimate{10, 5, 0.3}, Estimate{no, 3, no});
  expect_levels(grouped, {{3, 3, no}, {4, 4, 0.3}});
  expect_levels(estimate_grouped_payload(Estimate{10, 5, no}, Estimate{no, 0, no}), {{0, 0, no}, {0, 0, no}});
  expect_levels(estimate_grouped_payload(Estimate{no, 5, no}, Estimate{no, 3, no}), {{no, no, no}, {no, no, no}});

  // Ungrouping multiplies the layers: 3 * 4 = 12 rows and 3 * 2 = 6 distinct values.
  Estimate three{3, 3, no, std::make_shared<const Estimate>(Estimate{4, 2, no})};
  expect_levels(estimate_product_rows(three), {{12, 6, no}});
  // Three times half the maximum does not fit in 64 bits. The rows must then become unknown
  // instead of wrapping to a small number, while the distinct values, 3 * 2, are still given.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;
  Estimate huge{3, 3, no, std::make_shared<const Estimate>(Estimate{big, 2, no})};
  expect_levels(estimate_product_rows(huge), {{no, 6, no}});
  expect_levels(estimate_product_rows(Estimate{3, 3, no}), {{no, no, no}});
}

TEST(EstimateRules, FilterScalesRowsByTheMaskSelectivity) {
  struct Case {
    Estimate c;
    S s;
    Level expected;
  };
  // Distinct values never exceed the scaled rows: 8 falls to 3 in the first case, 2 stays 2 in the
  // second. The context's own selectivity is kept, and an unset mask selectivity changes nothing.
  // NaN and negative factors give 0 rows, and a factor above 1 stops at the largest count instead
  // of overflowing in the conversion back to an integer.
  const std::vector<Case> cases{
      {{10, 8, 0.5}, 0.25, {3, 3, 0.5}},   // 2.5 rounds away from zero
      {{10, 2, no}, 0.5, {5, 2, no}},
      {{no, 7, no}, 0.5, {no, 7, no}},
      {{10, 8, no}, no, {10, 8, no}},
      {{10, no, no}, std::nan(""), {0, no, no}},
      {{10, no, no}, -1.0, {0, no, no}},
      {{std::numeric_limits<std::uint64_t>::max(), no, no}, 4.0,
       {std::numeric_limits<std::uint64_t>::max(), no, no}},
  };
  for (const Case& c : cases) expect_levels(scale_estimate(c.c, c.s), {c.expected});
}

TEST(EstimateRules, MaskSelectivityArithmetic) {
  // The two masks are taken as independent: both pass 0.5 * 0.4 = 0.2, either passes 0.9 - 0.2 =
  // 0.7, exactly one passes 0.9 - 0.4 = 0.5.
  EXPECT_DOUBLE_EQ(and_selectivity(0.5, 0.4), 0.2);
  EXPECT_DOUBLE_EQ(or_selectivity(0.5, 0.4), 0.7);
  EXPECT_DOUBLE_EQ(xor_selectivity(0.5, 0.4), 0.5);
  // A zero divisor gives 1.0, the cautious end: nothing is assumed to be filtered out when there
  // are no distinct values to divide by.
  EXPECT_DOUBLE_EQ(bounded_selectivity(3, 0), 1.0);
  EXPECT_DOUBLE_EQ(bounded_selectivity(1, 4), 0.25);
}

}  // namespace
}  // namespace rozodudo::query::testing
