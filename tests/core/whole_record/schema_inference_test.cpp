// Inference of a whole schema from the data of a state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/quorvel/schema/schema_inference.hpp"
#include "records.hpp"

namespace rozodudo::testing {
namespace {

// "name: DataType" per entry, sorted by name.
std::string describe(const AttributeSchema& schema) {
  std::vector<std::string> entries;
  for (const auto& [name, entry] : schema)
    entries.push_back(identifier_to_string(name) + ": " + data_type_display(entry.data_type));
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) out += e + "; ";
  return out;
}

const GroupSchema& group_of(const Schema& schema, const GroupIndex& group) { return schema.groups.at(group); }

TEST(SchemaInference, EveryGroupGetsASchemaAndMembersCountInEachOfTheirGroups) {
  const GraphState s = make_state({.groups = {"g", "h", "empty"},
                                   .nodes = {{"a", attrs({{"x", int_value(1)}}), {"g", "h"}},
                                             {"b", attrs({{"y", Value("t")}})}}});
  const Schema inferred = infer(s);
  EXPECT_EQ(inferred.schema_type, SchemaType::Inferred);
  ASSERT_EQ(inferred.groups.size(), 3u);
  EXPECT_EQ(describe(group_of(inferred, "g").nodes), "\"x\": Int; ");
  EXPECT_EQ(describe(group_of(inferred, "h").nodes), "\"x\": Int; ");
  EXPECT_TRUE(group_of(inferred, "empty") == GroupSchema{});
  EXPECT_EQ(describe(inferred.ungrouped.nodes), "\"y\": String; ");
}

TEST(SchemaInference, WithoutEntitiesEachGroupHasAnEmptySchema) {
  const Schema inferred = infer(make_state({.groups = {"g", int64_t{2}}}));
  EXPECT_EQ(inferred.groups.size(), 2u);
  for (const auto& [group, schema] : inferred.groups) EXPECT_TRUE(schema == GroupSchema{});
  EXPECT_TRUE(inferred.ungrouped == GroupSchema{});
}

// The lowest address of a part decides what is required: what it holds and a
// later entity lacks turns optional; what only later entities hold is optional
// from the start.
TEST(SchemaInference, TheFirstEntityOfEachPartDecidesWhatIsRequired) {
  GraphState s = make_state({.groups = {"g"},
                             .nodes = {{"a", attrs({{"kept", int_value(1)}, {"dropped", Value("t")}}), {"g"}},
                                       {"b", attrs({{"kept", int_value(2)}, {"late", Value(true)}}), {"g"}},
                                       {"c", attrs({{"only", Value(2.5)}})},
                                       {"d"}}});
  add_edges(s, {{"a", "b", attrs({{"w", int_value(1)}})}, {"b", "a", attrs({{"w", Value(1.5)}})}},
            {group_at_key(s, "g")});
  add_edges(s, {{"c", "d"}, {"d", "c", attrs({{"w", int_value(3)}})}});
  const Schema inferred = infer(s);
  EXPECT_EQ(describe(group_of(inferred, "g").nodes),
            "\"dropped\": Option[String]; \"kept\": Int; \"late\": Option[Bool]; ");
  EXPECT_EQ(describe(group_of(inferred, "g").edges), "\"w\": Union[Int, Float]; ");
  EXPECT_EQ(describe(inferred.ungrouped.nodes), "\"only\": Option[Float]; ");
  EXPECT_EQ(describe(inferred.ungrouped.edges), "\"w\": Option[Int]; ");
}

// Inferred from scratch, the schema matches the one the mutations widened as
// the same entities arrived in address order.
TEST(SchemaInference, MatchesTheSchemaFoldedWhileBuilding) {
  GraphState s = make_state({.groups = {"g", "h"},
                             .nodes = {{"a", attrs({{"x", int_value(1)}}), {"g"}},
                                       {"b", attrs({{"x", Value("s")}, {"y", Value()}}), {"g", "h"}},
                                       {"c", attrs({{"z", Value(false)}})},
                                       {"d", attrs({{"x", int_value(2)}}), {"h"}}},
                             .edges = {{"a", "b", attrs({{"w", Value(1.0)}})}, {"c", "c"}}});
  add_edges(s, {{"b", "d", attrs({{"w", int_value(4)}})}}, {group_at_key(s, "h")});
  EXPECT_TRUE(infer(s) == *s.schema);
}

}  // namespace
}  // namespace rozodudo::testing
