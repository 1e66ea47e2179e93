/*
 * Builds small records in memory, runs them through build_overview or summarise_group, and
 * compares counts, failure texts and the debug text of attribute summaries. record_with and
 * long_record make the record, and the schema they set decides which attributes are summarised and
 * how. Several tests send the same values through the ungrouped part and through a group, because
 * both passes must agree. Results carry either a value or an error, so ok() is asserted before
 * either is read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "core/quorvel/schema/schema_inference.hpp"
#include "core/quorvel/state/group_mutations.hpp"
#include "overview/attribute_debug.hpp"
#include "overview/build.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::overview {
namespace {

using rozodudo::testing::attrs;
using rozodudo::testing::NodeRow;
using rozodudo::testing::StateRows;

// The attribute type picks the summary: Continuous gives min, mean and max, Temporal gives min and
// max, Categorical lists the distinct values and Unstructured only counts them.
AttributeDataType declared(DataType type, AttributeType attribute_type) { return {std::move(type), attribute_type}; }
DataType unit(DataTypeKind kind) { return DataType(kind); }
DataType optional(DataTypeKind kind) { return DataType::option_of(DataType(kind)); }

// Builds the state from the rows, then puts edges into groups, and replaces the schema last, so
// the caller's schema stands whatever the earlier steps left there. Each pair in edge_groups is an
// edge address and a group; addresses follow the order of the edge rows from 0.
Quorvel record_with(const StateRows& rows, Schema schema, const std::vector<std::pair<int, GroupIndex>>& edge_groups = {}) {
  GraphState state = rozodudo::testing::make_state(rows);
  for (const auto& [edge, group] : edge_groups)
    rozodudo::testing::expect_ok(add_edge_to_group_state(state, EdgeAddress{static_cast<std::uint32_t>(edge)},
                                                         rozodudo::testing::group_at_key(state, group)));
  state.schema.make_mut() = std::move(schema);
  return Quorvel{SharedState::make(std::move(state)), std::make_shared<const std::vector<PluginEntry>>()};
}

std::string shown(const AttributeOverviewMap& attributes, const AttributeName& name) {
  auto found = attributes.find(name);
  if (found == attributes.end()) return "absent";
  return attribute_overview_debug(found->second);
}

std::string error_text(const OverviewError& error) {
  if (const auto* failure = std::get_if<query::FailureRef>(&error)) return (*failure)->text();
  return std::get<QuorvelError>(error).message();
}

// Nodes 1 {name "ann", age 35, dept "eng"}, 2 {name "bob", age 20, dept "eng"},
// 3 {name "cid", age 50, dept "ops"}, 4 {name "dee"}; edges 1→2 {w 1},
// 2→3 {w 2}, 1→3 {w 4}; group "g" = {1, 2}, also holding edge 1→2.
class IssueRecord : public ::testing::Test {
 protected:
  static Schema schema() {
    Schema s;
    s.schema_type = SchemaType::Provided;
    s.ungrouped.nodes = {{"name", declared(unit(DataTypeKind::String), AttributeType::Unstructured)},
                         {"age", declared(optional(DataTypeKind::Int), AttributeType::Continuous)},
                         {"dept", declared(optional(DataTypeKind::String), AttributeType::Categorical)},
                         {"born", declared(optional(DataTypeKind::DateTime), AttributeType::Temporal)}};
    s.ungrouped.edges = {{"w", declared(unit(DataTypeKind::Int), AttributeType::Continuous)}};
    GroupSchema g;
    g.nodes = {{"age", declared(unit(DataTypeKind::Int), AttributeType::Continuous)},
               {"dept", declared(unit(DataTypeKind::String), AttributeType::Categorical)}};
    g.edges = {{"w", declared(unit(DataTypeKind::Int), AttributeType::Continuous)}};
    s.groups.emplace("g", g);
    return s;
  }

  // Edge 1→2 is the first edge row, so {0, "g"} puts it in the group. GoogleTest makes a new
  // fixture object for each test, so each one starts with its own record.
  Quorvel record = record_with(
      {.groups = {"g"},
       .nodes = {{1, attrs({{"name", Value("ann")}, {"age", Value(int64_t{35})}, {"dept", Value("eng")}}), {"g"}},
                 {2, attrs({{"name", Value("bob")}, {"age", Value(int64_t{20})}, {"dept", Value("eng")}}), {"g"}},
                 {3, attrs({{"name", Value("cid")}, {"age", Value(int64_t{50})}, {"dept", Value("ops")}})},
                 {4, attrs({{"name", Value("dee")}})}},
       .edges = {{1, 2, attrs({{"w", Value(int64_t{1})}})},
                 {2, 3, attrs({{"w", Value(int64_t{2})}})},
                 {1, 3, attrs({{"w", Value(int64_t{4})}})}}},
      schema(), {{0, "g"}});
};

TEST_F(IssueRecord, OverviewCountsAndSummarisesEveryGroupAndTheUngroupedPart) {
  auto built = build_overview(record, 80);
  ASSERT_TRUE(built.ok()) << error_text(built.error());
  const Overview& overview = built.value();
  EXPECT_EQ(overview.truncate_details, 80u);

  const GroupOverview& ungrouped = overview.ungrouped_overview;
  // Nodes 3 and 4 are in no group. An edge counts by its own membership and not by its ends: 1→3
  // is ungrouped although node 1 is in g, which with 2→3 makes two edges.
  EXPECT_EQ(ungrouped.node_overview.count, 2u);
  EXPECT_EQ(ungrouped.edge_overview.count, 2u);
  EXPECT_EQ(ungrouped.node_overview.truncate_details, 80u);
  const AttributeOverviewMap& nodes = ungrouped.node_overview.attributes;
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(shown(nodes, "name"), "AttributeOverview { data_type: String, data: Unstructured { distinct_count: 2 } }");
  // Only node 3 has an age, so all three figures come from 50; node 4 lacks it and does not count
  // as zero. The mean is a Float even over Ints.
  EXPECT_EQ(shown(nodes, "age"),
            "AttributeOverview { data_type: Option(Int), data: Continuous { min: Int(50), mean: Float(50.0), max: Int(50) } }");
  EXPECT_EQ(shown(nodes, "dept"),
            "AttributeOverview { data_type: Option(String), data: Categorical { distinct_values: [String(\"ops\")] } }");
  // No node holds born. A declared attribute without values keeps its entry, with Null extremes,
  // which is why the map has four entries.
  EXPECT_EQ(shown(nodes, "born"), "AttributeOverview { data_type: Option(DateTime), data: Temporal { min: Null, max: Null } }");
  EXPECT_EQ(shown(ungrouped.edge_overview.attributes, "w"),
            "AttributeOverview { data_type: Int, data: Continuous { min: Int(2), mean: Float(3.0), max: Int(4) } }");

  ASSERT_EQ(overview.grouped_overviews.size(), 1u);
  const GroupOverview& g = overview.grouped_overviews.at("g");
  EXPECT_EQ(g.node_overview.count, 2u);
  EXPECT_EQ(g.edge_overview.count, 1u);
  EXPECT_EQ(g.edge_overview.truncate_details, 80u);
  EXPECT_EQ(g.node_overview.attributes.size(), 2u);
  EXPECT_EQ(shown(g.node_overview.attributes, "age"),
            "AttributeOverview { data_type: Int, data: Continuous { min: Int(20), mean: Float(27.5), max: Int(35) } }");
  EXPECT_EQ(shown(g.node_overview.attributes, "dept"),
            "AttributeOverview { data_type: String, data: Categorical { distinct_values: [String(\"eng\")] } }");
  EXPECT_EQ(shown(g.edge_overview.attributes, "w"),
            "AttributeOverview { data_type: Int, data: Continuous { min: Int(1), mean: Float(1.0), max: Int(1) } }");

  // One group alone gives what the whole overview gives for it.
  auto alone = summarise_group(record, GroupIndex("g"), std::nullopt);
  ASSERT_TRUE(alone.ok()) << error_text(alone.error());
  EXPECT_EQ(alone->node_overview.count, 2u);
  EXPECT_EQ(alone->edge_overview.count, 1u);
  EXPECT_FALSE(alone->node_overview.truncate_details.has_value());
  for (const char* name : {"age", "dept"})
    EXPECT_EQ(shown(alone->node_overview.attributes, name), shown(g.node_overview.attributes, name));
  EXPECT_EQ(shown(alone->edge_overview.attributes, "w"), shown(g.edge_overview.attributes, "w"));
}

TEST_F(IssueRecord, GroupsTheRecordLacksOrTheSchemaLacksAreRefused) {
  // The record's only group is "g", so the integer key 7 finds nothing. The message prints an
  // integer index bare, while a text index appears in quotes.
  auto missing = summarise_group(record, GroupIndex(int64_t{7}), std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_text(missing.error()), "Cannot find group with index `7`");

  Schema without = schema();
  without.groups.clear();
  // Starts out sharing the record's state. The block below copies that state, swaps in the schema
  // without groups and then replaces the pointer, so undeclared gets a state of its own that still
  // holds group g.
  Quorvel undeclared{record.state, record.plugins};
  {
    GraphState state = *record.state;
    state.schema.make_mut() = without;
    undeclared.state = SharedState::make(std::move(state));
  }
  auto one = summarise_group(undeclared, GroupIndex("g"), std::nullopt);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(error_text(one.error()), "Group with index `\"g\"` is not defined in the schema");
  // One undeclared group fails the whole overview, with the same text as asking for that group
  // alone; no partial result comes back.
  auto whole = build_overview(undeclared, std::nullopt);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(error_text(whole.error()), "Group with index `\"g\"` is not defined in the schema");
}

// An empty group, and two groups declaring one name with different types.
TEST(Overview, EachGroupGetsTheSummaryOfItsOwnDeclaration) {
  Schema s;
  GroupSchema categorical, continuous, empty;
  categorical.nodes = {{"x", declared(unit(DataTypeKind::Int), AttributeType::Categorical)}};
  continuous.nodes = {{"x", declared(unit(DataTypeKind::Float), AttributeType::Continuous)}};
  empty.nodes = {{"x", declared(unit(DataTypeKind::Int), AttributeType::Unstructured)}};
  s.groups = {{"a", categorical}, {int64_t{2}, continuous}, {"empty", empty}};
  // Node 1 belongs to two groups, so its Int 3 enters both summaries: group "a" sees 3 and 1,
  // group 2 sees 3 and 1.5.
  Quorvel record = record_with({.groups = {"a", int64_t{2}, "empty"},
                                .nodes = {{1, attrs({{"x", Value(int64_t{3})}}), {"a", int64_t{2}}},
                                          {2, attrs({{"x", Value(int64_t{1})}}), {"a"}},
                                          {3, attrs({{"x", Value(1.5)}}), {int64_t{2}}}}},
                               s);
  auto built = build_overview(record, std::nullopt);
  ASSERT_TRUE(built.ok()) << error_text(built.error());
  const auto& groups = built->grouped_overviews;
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups.at("a").node_overview.count, 2u);
  EXPECT_EQ(shown(groups.at("a").node_overview.attributes, "x"),
            "AttributeOverview { data_type: Int, data: Categorical { distinct_values: [Int(1), Int(3)] } }");
  // (3 + 1.5) / 2 = 2.25. The maximum stays Int(3) although the group declares Float: the
  // declaration is reported as data_type and does not convert the values.
  EXPECT_EQ(shown(groups.at(GroupIndex(int64_t{2})).node_overview.attributes, "x"),
            "AttributeOverview { data_type: Float, data: Continuous { min: Float(1.5), mean: Float(2.25), max: Int(3) } }");
  // A group without members still gets its entry, with counts of zero and a summary of its
  // declared attribute over nothing.
  EXPECT_EQ(groups.at("empty").node_overview.count, 0u);
  EXPECT_EQ(groups.at("empty").edge_overview.count, 0u);
  EXPECT_EQ(shown(groups.at("empty").node_overview.attributes, "x"),
            "AttributeOverview { data_type: Int, data: Unstructured { distinct_count: 0 } }");
  // Every node is in a group; the ungrouped part declares nothing.
  EXPECT_EQ(built->ungrouped_overview.node_overview.count, 0u);
  EXPECT_TRUE(built->ungrouped_overview.node_overview.attributes.empty());
}

// One attribute's values and the summary they give, the same through the
// ungrouped pass and through the grouped pass.
struct SummaryCase {
  const char* name;
  std::vector<Value> values;  // node i + 1 holds values[i]
  AttributeType type;
  std::string data;  // the debug form's data, or "!" and the failure text
};

// GoogleTest finds this by argument-dependent lookup. The suite below passes no name generator, so
// its tests are numbered and this name tells the cases apart in the output.
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class Summaries : public ::testing::TestWithParam<SummaryCase> {};

// Cuts out the text between the marker, which the input must contain, and the outer closing " }",
// the 2 characters taken off at the end. "AttributeOverview { data_type: Int, data: Temporal {
// min: Null, max: Null } }" gives "Temporal { min: Null, max: Null }".
std::string data_of(const std::string& debug) {
  const std::string marker = "data: ";
  const std::size_t at = debug.find(marker);
  return debug.substr(at + marker.size(), debug.size() - at - marker.size() - 2);
}

// Lays out the values twice in one record. For two values, nodes 1 to 3 are ungrouped, the third
// without x, and nodes 100 to 102 are their copies in group "all". The declared type is Any, so a
// case can mix kinds of value.
TEST_P(Summaries, UngroupedAndGroupedAgree) {
  const SummaryCase& c = GetParam();
  StateRows rows;
  rows.groups = {"all"};
  for (std::size_t i = 0; i < c.values.size(); ++i)
    rows.nodes.push_back({static_cast<std::int64_t>(i + 1), attrs({{"x", c.values[i]}})});
  rows.nodes.push_back({static_cast<std::int64_t>(c.values.size() + 1)});  // no value at all
  Schema s;
  s.ungrouped.nodes = {{"x", declared(unit(DataTypeKind::Any), c.type)}};
  s.groups.emplace("all", s.ungrouped);
  // The same nodes again, as members of the one group.
  for (std::size_t i = 0; i < c.values.size() + 1; ++i) {
    // The loop bound comes from c.values because rows.nodes grows with each pass. Copies are
    // numbered from 100, which keeps their keys clear of the first ones as long as a case has
    // fewer than 99 values.
    NodeRow copy = rows.nodes[i];
    copy.key = static_cast<std::int64_t>(100 + i);
    copy.groups = {"all"};
    rows.nodes.push_back(copy);
  }
  Quorvel record = record_with(rows, s);

  auto built = build_overview(record, std::nullopt);
  auto ungrouped = summarise_group(record, std::nullopt, std::nullopt);
  if (c.data.starts_with("!")) {
    ASSERT_FALSE(built.ok());
    ASSERT_FALSE(ungrouped.ok());
    EXPECT_EQ("!" + error_text(ungrouped.error()), c.data);
    // The grouped pass meets the same failure at the group's copies of the nodes.
    const auto& grouped = std::get<query::FailureRef>(built.error());
    // The full texts can differ because some name the element: where the ungrouped pass fails at
    // node 2, the group holds the same value at node 101. Only operation and kind are compared.
    const auto& alone = std::get<query::FailureRef>(ungrouped.error());
    EXPECT_EQ(grouped->operation(), alone->operation());
    EXPECT_EQ(grouped->kind().name, alone->kind().name);
    return;
  }
  ASSERT_TRUE(built.ok()) << error_text(built.error());
  ASSERT_TRUE(ungrouped.ok()) << error_text(ungrouped.error());
  EXPECT_EQ(data_of(shown(ungrouped->node_overview.attributes, "x")), c.data);
  EXPECT_EQ(data_of(shown(built->grouped_overviews.at("all").node_overview.attributes, "x")), c.data);
  EXPECT_EQ(data_of(shown(built->ungrouped_overview.node_overview.attributes, "x")), c.data);
}

// Integer sums leave the int64 range at these limits: kMax + kMax + (kMax - 1) is about 2.77e19,
// three times what an int64 holds, yet the mean must come out near 9.22e18.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Value i(std::int64_t v) { return Value(v); }

// Nulls take no part in min, mean and max, but count as one value in Categorical and Unstructured.
// Equal numbers of different types are one value, and the first met is kept: 1 then 1.0 gives
// [Int(1)]. In TiesKeepTheFirst, 2 comes before 2.0 and -0.0 before 0.0, so the maximum is Int(2),
// the minimum Float(-0.0) and the mean 4 / 4 = 1.0. DateTime takes days since 1970-01-01, seconds
// of the day and nanoseconds: {1, 5, 1} is 1970-01-02 00:00:05.000000001.
INSTANTIATE_TEST_SUITE_P(
    Values, Summaries,
    ::testing::Values(
        SummaryCase{"IntMean", {i(1), i(2)}, AttributeType::Continuous,
                    "Continuous { min: Int(1), mean: Float(1.5), max: Int(2) }"},
        SummaryCase{"IntAndFloatMean", {i(1), Value(2.5)}, AttributeType::Continuous,
                    "Continuous { min: Int(1), mean: Float(1.75), max: Float(2.5) }"},
        // The sum passes 2^63 without wrapping.
        SummaryCase{"MeanNearTheIntLimits", {i(kMax), i(kMax), i(kMax - 1)}, AttributeType::Continuous,
                    "Continuous { min: Int(9223372036854775806), mean: Float(9.223372036854776e18), max: Int(9223372036854775807) }"},
        SummaryCase{"MeanNearTheLowIntLimit", {i(kMin), i(kMin)}, AttributeType::Continuous,
                    "Continuous { min: Int(-9223372036854775808), mean: Float(-9.223372036854776e18), max: Int(-9223372036854775808) }"},
        SummaryCase{"NullsLeftOut", {Value(), i(3)}, AttributeType::Continuous,
                    "Continuous { min: Int(3), mean: Float(3.0), max: Int(3) }"},
        SummaryCase{"OnlyNulls", {Value(), Value()}, AttributeType::Continuous,
                    "Continuous { min: Null, mean: Null, max: Null }"},
        SummaryCase{"NaNsAlone", {Value(kNaN), Value(kNaN)}, AttributeType::Continuous,
                    "Continuous { min: Float(NaN), mean: Float(NaN), max: Float(NaN) }"},
        SummaryCase{"NaNBesideANumber", {Value(1.0), Value(kNaN)}, AttributeType::Continuous,
                    "!operation `Minimum` failed at element `2`: cannot compare value `NaN` at element `2` with value "
                    "`1` at element `1`\nhelp: narrow the values down first using is_string(), is_int(), is_float(), "
                    "is_bool(), is_datetime() or is_duration()"},
        SummaryCase{"CategoricalSorted",
                    {Value("b"), i(2), Value(true), Value(), Value(1.5), Value("a"), i(2)},
                    AttributeType::Categorical,
                    "Categorical { distinct_values: [Null, Bool(true), Float(1.5), Int(2), String(\"a\"), String(\"b\")] }"},
        SummaryCase{"CategoricalFirstOfEqualNumbers", {i(1), Value(1.0)}, AttributeType::Categorical,
                    "Categorical { distinct_values: [Int(1)] }"},
        SummaryCase{"UnstructuredCountsEqualNumbersAndNullsOnce", {i(1), Value(1.0), Value(), Value()},
                    AttributeType::Unstructured, "Unstructured { distinct_count: 2 }"},
        SummaryCase{"TemporalMinAndMax",
                    {Value(DateTime{0, 2, 0}), Value(), Value(DateTime{0, 1, 0})},
                    AttributeType::Temporal,
                    "Temporal { min: DateTime(1970-01-01 00:00:01), max: DateTime(1970-01-01 00:00:02) }"},
        SummaryCase{"DurationMean", {Value(Duration{1, 0}), Value(Duration{2, 0})}, AttributeType::Continuous,
                    "Continuous { min: Duration(PT1S), mean: Duration(PT1.5S), max: Duration(PT2S) }"},
        // Texts add up (concatenated) but do not divide.
        SummaryCase{"TextsHaveNoMean", {Value("a"), Value("b")}, AttributeType::Continuous,
                    "!operation `Mean` failed: Cannot divide `\"ab\"` by `2`\nhelp: narrow the values down first using "
                    "is_string(), is_int(), is_float(), is_bool(), is_datetime() or is_duration()"},
        SummaryCase{"TextAfterNumbersHasNoSum", {i(1), Value("b")}, AttributeType::Continuous,
                    "!operation `Minimum` failed at element `2`: cannot compare value `\"b\"` at element `2` with value "
                    "`1` at element `1`\nhelp: narrow the values down first using is_string(), is_int(), is_float(), "
                    "is_bool(), is_datetime() or is_duration()"},
        // Ties keep the first value met, whatever its type.
        SummaryCase{"TiesKeepTheFirst", {i(2), Value(2.0), Value(-0.0), Value(0.0)}, AttributeType::Continuous,
                    "Continuous { min: Float(-0.0), mean: Float(1.0), max: Int(2) }"},
        SummaryCase{"TiesKeepTheFirstFloat", {Value(2.0), i(2)}, AttributeType::Continuous,
                    "Continuous { min: Float(2.0), mean: Float(2.0), max: Float(2.0) }"},
        SummaryCase{"TextsCountedByTheirBytes", {Value("a"), Value("b"), Value(), Value("a"), Value("")},
                    AttributeType::Unstructured, "Unstructured { distinct_count: 4 }"},
        SummaryCase{"TemporalTies",
                    {Value(DateTime{1, 5, 0}), Value(DateTime{1, 5, 0}), Value(DateTime{0, 86399, 7}),
                     Value(DateTime{1, 5, 1})},
                    AttributeType::Temporal,
                    "Temporal { min: DateTime(1970-01-01 23:59:59.000000007), max: DateTime(1970-01-02 00:00:05.000000001) }"},
        SummaryCase{"DateTimesHaveNoMean", {Value(DateTime{0, 1, 0})}, AttributeType::Continuous,
                    "!operation `Mean` failed: Cannot divide `1970-01-01 00:00:01` by `1`\nhelp: narrow the values down "
                    "first using is_string(), is_int(), is_float(), is_bool(), is_datetime() or is_duration()"}));

}  // namespace
}  // namespace rozodudo::overview

namespace rozodudo::overview {
namespace {

// Makes nodes numbered from 0, each in all the groups given, with every column computed from the
// node number. A Null is stored as such unless the node number divides by 11, when the attribute
// is left out. With a column that is Null at k % 7 == 3, node 3 stores a Null and node 66 lacks
// the attribute.
Quorvel long_record(const std::vector<std::pair<std::string, std::function<Value(int)>>>& columns, int nodes,
                    std::vector<GroupIndex> groups = {}) {
  StateRows rows;
  rows.groups = groups;
  Schema s;
  for (int n = 0; n < nodes; ++n) {
    AttributeMap values;
    for (const auto& [name, value_of] : columns) {
      Value v = value_of(n);
      if (v.kind() != ValueKind::Null || n % 11 != 0) values.emplace(AttributeName(name), std::move(v));
    }
    rows.nodes.push_back({n, std::move(values), groups});
  }
  // infer needs the finished state, so an empty schema goes in first and the inferred one replaces
  // it in a copy of the state.
  Quorvel record = record_with(rows, {});
  GraphState state = *record.state;
  Schema inferred = infer(state);
  // Each group gets the ungrouped declarations, so the grouped pass has the same attributes to
  // summarise. emplace leaves a declaration alone that infer already made for the group.
  for (const auto& group : groups) inferred.groups.emplace(group, inferred.ungrouped);
  state.schema.make_mut() = std::move(inferred);
  return Quorvel{SharedState::make(std::move(state)), record.plugins};
}

// Lanes of many batches, Nulls and absent values among them, through the
// ungrouped pass of a record without groups and through one group.
TEST(Overview, LongLanesGiveWhatTheirValuesGive) {
  const int n = 1000;
  for (bool grouped : {false, true}) {
    Quorvel record = long_record(
        {{"x", [](int k) { return k % 7 == 3 ? Value() : Value(std::int64_t{k - 500}); }},
         {"f", [](int k) { return Value(k == 999 ? -1.5 : 0.25 * k); }},
         {"t", [](int k) { return k % 5 == 0 ? Value() : Value(std::string(1, static_cast<char>('a' + k % 13))); }},
         {"d", [](int k) { return Value(DateTime{k % 400, static_cast<std::uint32_t>(k), 0}); }}},
        n, grouped ? std::vector<GroupIndex>{"g"} : std::vector<GroupIndex>{});
    auto built = build_overview(record, std::nullopt);
    ASSERT_TRUE(built.ok()) << error_text(built.error());
    const GroupOverview& part = grouped ? built->grouped_overviews.at("g") : built->ungrouped_overview;
    EXPECT_EQ(built->grouped_overviews.size(), grouped ? 1u : 0u);
    EXPECT_EQ(part.node_overview.count, static_cast<std::uint64_t>(n));
    const AttributeOverviewMap& a = part.node_overview.attributes;
    // x: -500 .. 499 without k % 7 == 3; mean of the kept values.
    double sum = 0;
    int kept = 0;
    // 143 of the 1000 nodes are skipped, which leaves 857 values. The skipped ones sum to 0 after
    // the shift by 500, so the mean is -500 / 857.
    for (int k = 0; k < n; ++k)
      if (k % 7 != 3) sum += k - 500, ++kept;
    EXPECT_EQ(data_of(shown(a, "x")),
              "Continuous { min: Int(-500), mean: " + value_debug(Value(sum / kept)) + ", max: Int(499) }")
        << grouped;
    // 0.25 * k over 0 to 998 sums to 124625.25, node 999 takes off 1.5, and 124623.75 / 1000 =
    // 124.62375. The maximum is 0.25 * 998 = 249.5, because node 999 holds the minimum.
    EXPECT_EQ(data_of(shown(a, "f")), "Continuous { min: Float(-1.5), mean: Float(124.62375), max: Float(249.5) }")
        << grouped;
    // The letters a to m make 13 values and Null is the fourteenth.
    EXPECT_EQ(data_of(shown(a, "t")), "Unstructured { distinct_count: 14 }") << grouped;
    // The latest day is 399, reached at k = 399 and k = 799. The seconds then decide for 799,
    // which is 00:13:19.
    EXPECT_EQ(data_of(shown(a, "d")),
              "Temporal { min: DateTime(1970-01-01 00:00:00), max: DateTime(1971-02-04 00:13:19) }")
        << grouped;
  }
}

// A NaN deep in a long lane is met wherever it is.
TEST(Overview, NaNAfterManyBatchesFails) {
  // Values rise from 0, so the running minimum is still that of node 0 when node 700 is compared
  // with it, and the message names both.
  Quorvel record = long_record(
      {{"f", [](int k) { return Value(k == 700 ? std::numeric_limits<double>::quiet_NaN() : 1.0 * k); }}}, 1000);
  auto built = build_overview(record, std::nullopt);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(error_text(built.error()),
            "operation `Minimum` failed at element `700`: cannot compare value `NaN` at element `700` with value `0` "
            "at element `0`\nhelp: narrow the values down first using is_string(), is_int(), is_float(), is_bool(), "
            "is_datetime() or is_duration()");
}

}  // namespace
}  // namespace rozodudo::overview

namespace rozodudo::overview {
namespace {

// Both sides of the ungrouped part fail; the node side comes first, however
// the pool schedules the summaries.
TEST(Overview, TheFirstFailureInStepOrderIsReported) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StateRows rows;
  rows.nodes = {{1, attrs({{"x", Value(1.0)}})}, {2, attrs({{"x", Value(nan)}})}};
  // Eight parallel edges, the last with a NaN, so w on the edge side fails too and competes with x
  // on the node side.
  for (int e = 0; e < 8; ++e) rows.edges.push_back({1, 2, attrs({{"w", Value(e == 7 ? nan : 1.0)}})});
  Schema s;
  s.ungrouped.nodes = {{"x", declared(unit(DataTypeKind::Float), AttributeType::Continuous)}};
  for (const char* name : {"w", "v", "u"})
    s.ungrouped.edges.emplace(name, declared(unit(DataTypeKind::Float), AttributeType::Continuous));
  Quorvel record = record_with(rows, s);
  const std::string node_failure =
      "operation `Minimum` failed at element `2`: cannot compare value `NaN` at element `2` with value `1` at element `1`";
  // Repeated because a wrong order could depend on scheduling and show up only in some runs.
  for (int run = 0; run < 20; ++run) {
    auto built = summarise_group(record, std::nullopt, std::nullopt);
    ASSERT_FALSE(built.ok());
    EXPECT_TRUE(error_text(built.error()).starts_with(node_failure)) << error_text(built.error());
  }
  // The whole record: the grouped node pass comes before the ungrouped part.
  rows.groups = {"g"};
  // Both nodes move into g, so x can fail only in the grouped pass, while the edges stay ungrouped
  // and w still fails there. g declares no edge attributes, so its edge side has nothing to
  // summarise.
  rows.nodes[0].groups = rows.nodes[1].groups = {"g"};
  s.groups.emplace("g", GroupSchema{s.ungrouped.nodes, {}});
  Quorvel grouped = record_with(rows, s);
  for (int run = 0; run < 20; ++run) {
    auto built = build_overview(grouped, std::nullopt);
    ASSERT_FALSE(built.ok());
    EXPECT_TRUE(error_text(built.error()).starts_with(node_failure)) << error_text(built.error());
  }
}

}  // namespace
}  // namespace rozodudo::overview
