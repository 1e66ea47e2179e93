// Intersection and difference by node index, through one node removal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/quorvel/whole_record/set_operations.hpp"
#include "core/quorvel/state/state_view.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

using SetOperation = Result<Quorvel, QuorvelError> (*)(const Quorvel&, const Quorvel&);

std::string node_keys_of(const GraphState& s) {
  std::string out;
  for (const auto& item : nodes_iter(s)) {
    identifier_display(item.cell.key, out);
    out += " ";
  }
  return out;
}

// This record: "a", "b", 1, "1" with edges a->b, b->1 and 1->a; group g holds b.
Quorvel sample() {
  return record_of({.groups = {"g"},
                    .nodes = {{"a", attrs({{"x", int_value(1)}})}, {"b", {}, {"g"}}, {int64_t{1}}, {"1"}},
                    .edges = {{"a", "b"}, {"b", int64_t{1}}, {int64_t{1}, "a"}}});
}

struct Row {
  const char* name;
  SetOperation operation;
  std::function<Quorvel(const Quorvel&)> other;
  std::string kept_nodes;
  std::uint64_t kept_edges;
};

class SetOperations : public ::testing::TestWithParam<Row> {};

TEST_P(SetOperations, KeepTheNodesThatQualify) {
  auto log = std::make_shared<KindLog>();
  const Quorvel self = with_log(sample(), log);
  const Quorvel result = ok_or_fail(GetParam().operation(self, GetParam().other(self)));
  EXPECT_EQ(node_keys_of(*result.state), GetParam().kept_nodes);
  EXPECT_EQ(result.state->edge_count, GetParam().kept_edges);
  EXPECT_EQ(result.state->groups.group_count, 1u);
  EXPECT_EQ(node_keys_of(*self.state), "\"a\" \"b\" 1 \"1\" ");
  // One removal through the hooks, also when it removes nothing.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"pre:remove_nodes", "post:remove_nodes"}));
  EXPECT_GT(result.state->version, self.state->version);
}

const Row kRows[] = {
    {"IntersectWithEmpty", intersect, [](const Quorvel&) { return record_of({}); }, "", 0},
    {"DifferenceWithEmpty", difference, [](const Quorvel&) { return record_of({}); }, "\"a\" \"b\" 1 \"1\" ", 3},
    {"IntersectWithItself", intersect, [](const Quorvel& r) { return r; }, "\"a\" \"b\" 1 \"1\" ", 3},
    {"DifferenceWithItself", difference, [](const Quorvel& r) { return r; }, "", 0},
    // Matched by index only: the integer 1 is not the text 1, and the other
    // record's edges, attributes and groups play no part.
    {"IntersectByIndexOnly", intersect,
     [](const Quorvel&) { return record_of({.nodes = {{"a", attrs({{"x", int_value(7)}})}, {"b"}, {"1"}}}); },
     "\"a\" \"b\" \"1\" ", 1},
    {"DifferenceByIndexOnly", difference, [](const Quorvel&) { return record_of({.nodes = {{"b"}, {int64_t{1}}}}); },
     "\"a\" \"1\" ", 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, SetOperations, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(SetOperationsKeep, KeptNodesKeepThisRecordsAttributesAndGroups) {
  const Quorvel self = sample();
  const Quorvel other = record_of({.nodes = {{"a", attrs({{"x", int_value(7)}})}, {"b"}}});
  const Quorvel result = ok_or_fail(intersect(self, other));
  const GraphState& s = *result.state;
  EXPECT_EQ(value_to_string(*node_attribute_by_name(s, node_at(s, "a"), "x")), "1");
  EXPECT_FALSE(is_ungrouped(s, node_at(s, "b")));
}

}  // namespace
}  // namespace rozodudo::testing
