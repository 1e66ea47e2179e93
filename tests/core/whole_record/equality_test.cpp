// Record equality: the same graph under the same schema, however stored.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "core/quorvel/whole_record/compaction.hpp"
#include "core/quorvel/whole_record/equality.hpp"
#include "core/quorvel/state/attribute_mutations.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

using Pair = std::pair<Quorvel, Quorvel>;

// One case of the table. The records are made only when the test body calls the function, so
// static initialization builds no graph, and a failed setup step shows up under the row it belongs
// to.
struct Row {
  const char* name;
  std::function<Pair()> records;
  bool equal;
};

class RecordEquality : public ::testing::TestWithParam<Row> {};

// The two orders are checked apart because some rows put the extra data only in the second record.
// A comparison that walks just its left side would find nothing missing one way round and wrongly
// answer true.
TEST_P(RecordEquality, ComparesBothWays) {
  const auto [a, b] = GetParam().records();
  EXPECT_EQ(records_equal(a, b), GetParam().equal);
  EXPECT_EQ(records_equal(b, a), GetParam().equal);
}

// Two groups, three nodes, two edges: the common ground of most rows.
GraphState sample() {
  // Nodes a, 1 and c take addresses 0, 1 and 2; edges a->1 and c->a take 0 and 1; groups g and h
  // take 0 and 1. The rows below rely on these numbers. The NaN makes every row that expects
  // equality over this graph also demand that a stored NaN match itself, although NaN != NaN in
  // C++.
  GraphState s = make_state({.groups = {"g", "h"},
                             .nodes = {{"a", attrs({{"x", int_value(1)}}), {"g"}},
                                       {int64_t{1},
                                        attrs({{"x", Value("one")}, {"nan", Value(std::nan(""))}}),
                                        {"g", "h"}},
                                       {"c"}},
                             .edges = {{"a", int64_t{1}, attrs({{"w", Value(2.0)}})}, {"c", "a"}}});
  // Edge 1 (c->a) is the one edge in a group; EdgeMembershipDiffers takes this very membership
  // away again.
  expect_ok(add_edge_to_group_state(s, EdgeAddress{1}, group_at_key(s, "h")));
  return s;
}

void set_node(GraphState& s, std::uint32_t address, const AttributeMap& attributes) {
  expect_ok(set_node_attributes_state(s, NodeAddress{address}, attributes));
}

// The same state with a change applied to a copy, which shares the edge epochs;
// the copy keeps the schema, so that only the change itself differs.
Pair changed(const std::function<void(GraphState&)>& change) {
  GraphState a = sample();
  // The copy must be taken before the change. Calling sample() twice would give the edges other
  // indices, and the records would differ even with an empty change, as
  // SameEndpointsUnderOtherEdgeIndices shows.
  GraphState b = a;
  change(b);
  b.schema = a.schema;
  return {record_over(std::move(a)), record_over(std::move(b))};
}

const Row kRows[] = {
    {"SameStateHandle", [] {
       const Quorvel r = record_over(sample());
       return Pair{r, Quorvel{r.state, nullptr}};
     }, true},
    {"CopyOfTheState", [] { return changed([](GraphState&) {}); }, true},
    {"NodesAddedInAnotherOrder", [] {
       // Node a sits at address 0 in one record and at 2 in the other, so nodes have to be matched
       // by key. There are no edges, whose indices would differ between two separate builds.
       return Pair{record_of({.nodes = {{"a", attrs({{"x", int_value(1)}})}, {"b"}, {int64_t{3}}}}),
                   record_of({.nodes = {{int64_t{3}}, {"b"}, {"a", attrs({{"x", int_value(1)}})}}})};
     }, true},
    {"OnlyThePluginsDiffer", [] {
       const Quorvel r = record_over(sample());
       return Pair{r, with_log(r, std::make_shared<KindLog>())};
     }, true},
    {"CompactedWithoutEdges", [] {
       GraphState s =
           make_state({.groups = {"g"}, .nodes = {{"a", {}, {"g"}}, {"b"}, {"c", attrs({{"x", int_value(1)}})}}});
       // Gives compaction something to drop: a was built at address 0 and c at 2, and equality
       // must not depend on where compaction puts them.
       remove_node(s, node_at(s, "b"));
       const Quorvel r = record_over(s);
       return Pair{r, compact(r)};
     }, true},
    {"SchemaTypeDiffers", [] {
       GraphState frozen = sample();
       frozen.schema.make_mut().schema_type = SchemaType::Provided;
       return Pair{record_over(sample()), record_over(std::move(frozen))};
     }, false},
    {"IntAgainstEqualFloat", [] {
       // Int 1 becomes float 1.0 on node a. Values compare by number across the two types, while
       // the next two rows keep text apart from numbers, both as a value and as a key.
       return changed([](GraphState& s) { set_node(s, 0, attrs({{"x", Value(1.0)}})); });
     }, true},
    {"TextAgainstInt", [] {
       return Pair{record_of({.nodes = {{"a", attrs({{"x", Value("1")}})}}}),
                   record_of({.nodes = {{"a", attrs({{"x", int_value(1)}})}}})};
     }, false},
    {"IntKeyAgainstTextKey", [] {
       return Pair{record_of({.nodes = {{"1"}}}), record_of({.nodes = {{int64_t{1}}}})};
     }, false},
    {"ValueDiffers", [] {
       return changed([](GraphState& s) { set_node(s, 0, attrs({{"x", int_value(2)}})); });
     }, false},
    {"NullAgainstAbsent", [] {
       // Node c has no attributes in the sample. A stored null counts as an attribute, so it
       // differs from having none.
       return changed([](GraphState& s) { set_node(s, 2, attrs({{"x", Value()}})); });
     }, false},
    {"EmptyColumnAgainstNoColumn", [] {
       // "zz" sorts after "nan" and "x", so appending it keeps the columns in name order. It holds
       // no value, hence both graphs are still the same.
       return changed([](GraphState& s) { s.node_attributes.attributes.emplace_back("zz", AttributeColumn{}); });
     }, true},
    {"OneMoreMembership", [] {
       // Node a goes from {g} to {g, h}; all keys, attributes and edges stay alike.
       return changed([](GraphState& s) { expect_ok(add_node_to_group_state(s, NodeAddress{0}, GroupAddress{1})); });
     }, false},
    {"EdgeAttributeDiffers", [] {
       return changed([](GraphState& s) {
         expect_ok(set_edge_attributes_state(s, EdgeAddress{0}, attrs({{"w", Value(3.0)}})));
       });
     }, false},
    {"EdgeMembershipDiffers", [] {
       return changed([](GraphState& s) {
         expect_ok(remove_edge_from_group_state(s, EdgeAddress{1}, GroupAddress{1}));
       });
     }, false},
    {"SameEndpointsUnderOtherEdgeIndices", [] {
       // Both graphs look the same, but each build makes its own edge epochs, so the one edge has
       // a different index in each record.
       return Pair{record_of({.nodes = {{"a"}, {"b"}}, .edges = {{"a", "b"}}}),
                   record_of({.nodes = {{"a"}, {"b"}}, .edges = {{"a", "b"}}})};
     }, false},
    {"OtherGroupOfTheSameCount", [] {
       return Pair{record_of({.groups = {"g"}}), record_of({.groups = {"h"}})};
     }, false},
    {"NodeMissing", [] {
       return Pair{record_of({.nodes = {{"a"}, {"b"}}}), record_of({.nodes = {{"a"}, {"c"}}})};
     }, false},
    {"TwoEmptyRecords", [] { return Pair{record_of({}), record_of({})}; }, true},
    {"TwoEmptyRecordsWithOtherSchemas", [] {
       // With no nodes, edges or groups, the schema type is the only thing left that can differ.
       return Pair{record_of({}), record_of({.schema_type = SchemaType::Provided})};
     }, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, RecordEquality, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rozodudo::testing
