// Which filters read only the entities their masks name: the receiver's lane
// holds the named entities that exist, ascending, and no other; the forms the
// rule must not take (another mask, a later mask, a series, a receiver that is
// no selector) read every entity, and only the taken ones stop splitting.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "query/graph/named_entities.hpp"

namespace rozodudo::query::testing {
namespace {

// Each case builds a filter expression over one shared record, lets the optimizer turn it into a
// plan, and hands the root's context operand and argument straight to named_filter. Whether that
// call narrows must match the case's flag and be the inverse of the root's splits_by_address
// answer. For a narrowed filter the lane is materialized and compared in order. Evaluating the
// whole handle at the end checks only that it succeeds.
constexpr std::int64_t kNodes = 900;

Quorvel numbered_record() {
  StateRows rows;
  for (std::int64_t i = 0; i < kNodes; ++i) {
    AttributeMap a;
    // Multiples of 4 get no age at all, and the others get their index modulo 100: node 8 has
    // none, node 9 has 9, node 142 has 42.
    if (i % 4) a.emplace("age", Value(i % 100));
    rows.nodes.push_back(NodeRow{NodeIndex(i), a});
  }
  return record_of(rows);
}

DynValueOwned node(std::int64_t i) {
  return DynValueOwned::index(DynIndexOwned{IndexDomain::Node, DynIndexOwned::Payload(std::in_place_index<1>, Identifier(i))});
}
DynExpressionHandle nodes() { return all_nodes_expression(); }
DynExpressionHandle index() { return call(nodes(), "index"); }
DynExpressionHandle named(std::vector<std::int64_t> indices) {
  std::vector<DynValueOwned> owned;
  // Indices go into the mask exactly as given, so a case can pass them unsorted, repeated or
  // beyond the record: {700, 3, 3, 5000, 256} must still read as 3, 256, 700.
  for (std::int64_t i : indices) owned.push_back(node(i));
  return call(index(), "is_in", {DynArgument::literal_values(std::move(owned))});
}
DynExpressionHandle equal(std::int64_t i) { return call(index(), "equal_to", {DynArgument::literal_value(node(i))}); }
DynExpressionHandle older(std::int64_t age) {
  // The comparison is strict: older(3) rejects ages 1, 2 and 3 and accepts 4.
  return call(call(nodes(), "attribute", {attribute_name("age")}), "greater_than", {literal(Value(age))});
}
DynExpressionHandle filter(const DynExpressionHandle& receiver, const DynExpressionHandle& mask) {
  return call(receiver, "filter", {source(mask)});
}

struct NamedCase {
  std::string name;
  // Holding a builder puts off making the expression until the test body runs, rather than when
  // the parameter list is built.
  std::function<DynExpressionHandle()> make;
  // These are the entities before the rest of the mask applies: AndAfter lists 1, 2 and 9 although
  // only node 9 is older than 3. It stays empty and uncompared when taken is false.
  std::vector<std::uint32_t> read;  // the receiver's entities, when the rule takes it
  bool taken;
};

class NamedFilterTest : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedFilterTest, ReadsTheNamedEntitiesAlone) {
  // Built once and shared by the cases, which only read it.
  static const Quorvel record = numbered_record();
  const NamedCase& c = GetParam();
  const DynExpressionHandle handle = c.make();
  // The plan as evaluated: captured calls become operation nodes there.
  BoundSeries series(record, handle, shared_default_optimizer());
  const NodeRef plan = series.optimized().handle.root();
  const ErasedNode& root = *plan;
  // Fatal checks, because both pointers are dereferenced below.
  ASSERT_NE(root.context_operand(), nullptr);
  ASSERT_NE(root.operation_payload(), nullptr);
  const EvalContext context{*record.state};
  auto narrowed = named_filter(**root.context_operand(), *root.operation_payload()->argument, context);
  EXPECT_EQ(narrowed.has_value(), c.taken);
  EXPECT_EQ(root.splits_by_address(EntityKind::Node), !c.taken);
  if (narrowed) {
    ASSERT_TRUE(narrowed->input.ok());
    // The move consumes the input, so the ok() check has to come first and the lane can be read
    // only once.
    const std::vector<std::string> lines = lines_of(materialize_result_lane(std::move(narrowed->input).value(), *record.state));
    std::vector<std::string> expected;
    for (std::uint32_t i : c.read) expected.push_back(std::to_string(i));
    EXPECT_EQ(lines, expected);
  }
  // Either way the answer is the one pass's.
  ASSERT_TRUE(evaluate(record, handle).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NamedFilterTest,
    ::testing::Values(
        NamedCase{"IsIn", [] { return filter(nodes(), named({700, 3, 3, 5000, 256})); }, {3, 256, 700}, true},
        NamedCase{"IsInNothing", [] { return filter(nodes(), named({5000})); }, {}, true},
        NamedCase{"EqualTo", [] { return filter(nodes(), equal(899)); }, {899}, true},
        NamedCase{"EqualToNothing", [] { return filter(nodes(), equal(-1)); }, {}, true},
        NamedCase{"AndAfter", [] { return filter(nodes(), call(named({1, 2, 9}), "and", {source(older(3))})); },
                  {1, 2, 9}, true},
        NamedCase{"AndBefore", [] { return filter(nodes(), call(older(3), "and", {source(equal(42))})); }, {42}, true},
        NamedCase{"AndOfBoth", [] { return filter(nodes(), call(named({1, 2, 9}), "and", {source(named({2, 9, 10}))})); },
                  {2, 9}, true},
        NamedCase{"ChainedAfter", [] { return filter(filter(nodes(), named({4, 8})), older(3)); }, {4, 8}, true},
        NamedCase{"Or", [] { return filter(nodes(), call(named({1}), "or", {source(older(3))})); }, {}, false},
        NamedCase{"OtherMask", [] { return filter(nodes(), older(3)); }, {}, false},
        NamedCase{"LaterMask", [] { return filter(filter(nodes(), older(3)), named({4, 8})); }, {}, false},
        NamedCase{"NotNamed", [] { return filter(nodes(), call(named({1}), "not")); }, {}, false}),
    [](const ::testing::TestParamInfo<NamedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace rozodudo::query::testing
