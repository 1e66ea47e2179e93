#pragma once
// The estimate rules that node types share: how an operation adjusts its
// context's estimate, the selectivity arithmetic of masks, grouping and
// ungrouping, lifting through group layers, and the statistics read through
// a context's cache.
#include <cstdint>
#include <functional>

#include "query/expressions/node.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {

// How one operation turns its context's estimate into its own.
enum class EstimateRule : std::uint8_t {
  PassThrough, ValueMapping, RowsOnly, Comparison, Unknown, DistinctOnly, OneRow, AtMostOneRow, Take, Equality,
  Inequality, Membership, Negation, And, Or, ExclusiveOr, Filter, Selection, EntityIndex, Attribute, Endpoint,
  InGroup,
};

// The rule of an operation's node type: some operations take another rule on
// another lane kind or argument road.
EstimateRule estimate_rule(OperationId id, LaneKind lane, std::uint8_t variant);

// The node's estimate from its context's `c`; the operand or argument is
// estimated only by the rules that read it.
Estimate estimate_operation(EstimateRule rule, const NodeTypeKey& key, const OperationPayload& payload,
                            const Estimate& c, const GraphState& graph, StatisticCache& statistics);

// Grouped nodes stand only over grouped contexts, whose estimates carry one
// payload per layer; an estimate without one is a broken invariant.
inline constexpr const char* kLiftWithoutPayload =
    "registry selected dynamic grouped lifting for an estimate without group payload";
inline constexpr const char* kNestedWithoutPayload =
    "registry selected a nested group operation for an estimate without group payload";

// `adjust` applied to the estimate of one group of the innermost layer; the
// layers above keep their own fields.
Estimate lift_estimate(const Estimate& outer, const std::function<Estimate(const Estimate&)>& adjust);
// `adjust` applied at `level` (0 the whole estimate, k + 1 one group of level
// k); each level above it must carry its payload.
Estimate estimate_at_level(const Estimate& outer, std::uint64_t level,
                           const std::function<Estimate(const Estimate&)>& adjust);

// The innermost estimate: the one group's of the deepest layer, or `e` itself.
const Estimate& innermost_estimate(const Estimate& e);

// Selectivity arithmetic of two independent masks.
double and_selectivity(double a, double b);
double or_selectivity(double a, double b);
double xor_selectivity(double a, double b);
// min(m / max(distinct, 1), 1).
double bounded_selectivity(std::uint64_t m, std::uint64_t distinct);
// `c` with its rows scaled by a mask's selectivity.
Estimate scale_estimate(const Estimate& c, std::optional<double> selectivity);
// A new group layer over `c` keyed by `k`.
Estimate estimate_grouped_payload(const Estimate& c, const Estimate& k);
// The layer of `c` flattened: groups times the rows of one group.
Estimate estimate_product_rows(const Estimate& c);

// The two shapers: the operand's rows alone, or nothing known.
Estimate keep_expected_rows(const Estimate& operand);
Estimate unknown_estimate(const Estimate& operand);

// Statistics through the run's cache, each computed once per cache and key.
// `domain` 0 nodes, 1 edges; a missing attribute or group counts 0.
std::uint64_t distinct_attribute_values(int domain, const AttributeName& name, StatisticCache& statistics);
std::uint64_t group_member_count(int domain, const GroupIndex& group, StatisticCache& statistics);

}  // namespace rozodudo::query
