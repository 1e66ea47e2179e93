/*
 * Predicts the rows, distinct values and selectivity of an operation's output from the estimate of
 * its input. `estimate_rule` maps an operation to a rule and `estimate_operation` applies it,
 * asking the argument or the statistic cache for what the input does not tell. An empty field
 * means unknown, which is different from zero. Group layers form a chain through `group_payload`,
 * outermost first, and the lift and level helpers copy that chain down to the layer they adjust.
 */
#include "query/expressions/estimates.hpp"

#include <algorithm>
#include <cmath>

#include "query/dynamic/erased_argument.hpp"
#include "query/expressions/entity_root.hpp"
#include "query/optimizer/statistics.hpp"

namespace rozodudo::query {
namespace {

using Id = OperationId;

// An unknown `a` stays unknown although `b` would bound it: taking 10 from an unknown number of
// rows gives no estimate, not 10.
std::optional<std::uint64_t> min_known(std::optional<std::uint64_t> a, std::uint64_t b) {
  if (!a) return std::nullopt;
  return std::min(*a, b);
}

// Converting a double outside the integer's range is undefined behaviour, so both ends are clamped
// before the cast.
std::uint64_t saturate(double x) {
  if (!(x > 0.0)) return 0;  // below zero or not a number
  if (x >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(x);
}

Estimate argument_estimate(const ArgumentRef& argument, const GraphState& graph, StatisticCache& statistics) {
  // A missing argument counts as unknown in every field, so callers need no null check of their
  // own.
  if (!argument) return {};
  Estimate o = argument->estimate(graph, statistics);
  // A grouped argument answers for one group of its innermost layer.
  return innermost_estimate(o);
}

// Rule 21's distinct count: bounded by the context's distinct values, then rows.
Estimate bounded_distinct(const Estimate& c, std::uint64_t m) {
  // With 30 rows, 50 distinct values in the context and `m` of 40, `d` is 40 and the result 30;
  // were the rows unknown, it would stay 40.
  const std::uint64_t d = c.distinct ? std::min(*c.distinct, m) : m;
  return Estimate{c.rows, c.rows ? std::min(*c.rows, d) : d, std::nullopt, c.group_payload};
}

// The low two bits of the variant choose the statistics: 1 reads the edge counts, any other value
// the node counts.
int domain_of(const NodeTypeKey& key) { return (key.variant & 3) == 1 ? 1 : 0; }

}  // namespace

// `lane` matters only to `Index`, and `variant` only to the two operations that may drop elements.
// The switch has no `default`, so a compiler can warn of an id without a case; such an id ends as
// `Unknown`, which claims nothing.
EstimateRule estimate_rule(OperationId id, LaneKind lane, std::uint8_t variant) {
  using R = EstimateRule;
  const bool unit = lane == LaneKind::IndexedUnit;
  const bool dropping_road = (variant & 1) != 0;
  switch (id) {
    case Id::OnErrorRaiseWhen: case Id::SortBy: case Id::OnErrorRaise: case Id::Shuffle: case Id::Unorder:
    case Id::ReverseOrder: case Id::Enumerate: case Id::Sort:
      return R::PassThrough;
    case Id::Index:
      return unit ? R::EntityIndex : R::PassThrough;
    case Id::Add: case Id::Subtract: case Id::Multiply: case Id::Divide: case Id::Modulo: case Id::Power:
    case Id::Absolute: case Id::Negate: case Id::Sign: case Id::Ceil: case Id::Floor: case Id::Round:
    case Id::SquareRoot: case Id::CubeRoot: case Id::Exponential: case Id::Logarithm: case Id::Lowercase:
    case Id::Uppercase: case Id::Trim: case Id::TrimStart: case Id::TrimEnd: case Id::Reverse: case Id::Length:
    case Id::Slice: case Id::PadStart: case Id::PadEnd: case Id::StripPrefix: case Id::StripSuffix: case Id::Clip:
    case Id::ReplaceAll: case Id::Replace: case Id::CastBool: case Id::CastDateTime: case Id::CastDuration:
    case Id::CastFloat: case Id::CastInt: case Id::CastString: case Id::TransitionAttributeName:
    case Id::TransitionAttributeNameIndex: case Id::TransitionBoolIndex: case Id::TransitionFailureKindIndex:
    case Id::TransitionFailureKind: case Id::TransitionGroupIndex: case Id::TransitionMask:
    case Id::TransitionNodeIndex: case Id::TransitionPositionalIndex: case Id::TransitionScalar:
    case Id::TransitionValueIndex: case Id::ChildIndex: case Id::ParentIndex: case Id::EdgeCount:
    case Id::NodeCount:
      return R::ValueMapping;
    case Id::IsDuplicated: case Id::IsBool: case Id::IsDateTime: case Id::IsDuration: case Id::IsFloat:
    case Id::IsInt: case Id::IsNull: case Id::IsString: case Id::ErrorKind: case Id::ErrorKindName:
    case Id::Resolve: case Id::HasAttribute: case Id::DiscardIndex: case Id::DiscardValue:
      return R::RowsOnly;
    // An input element may yield no output on the dropping road.
    case Id::OnErrorReplace: case Id::Inherit:
      return dropping_road ? R::Unknown : R::RowsOnly;
    case Id::GreaterThan: case Id::GreaterThanOrEqualTo: case Id::LessThan: case Id::LessThanOrEqualTo:
    case Id::StartsWith: case Id::EndsWith: case Id::Contains: case Id::Matches:
      return R::Comparison;
    case Id::Split: case Id::OnErrorDrop: case Id::Errors: case Id::Attributes: case Id::ViaNodes:
    case Id::ViaGroups: case Id::ViaMemberEdges: case Id::ViaEdges: case Id::ViaNeighbors: case Id::Edges:
    case Id::Neighbors: case Id::Nodes: case Id::Groups: case Id::MemberEdges:
      return R::Unknown;
    case Id::Mode: case Id::Unique: case Id::DropDuplicates:
      return R::DistinctOnly;
    case Id::Count: case Id::All: case Id::Any: case Id::UniqueCount:
      // These count as one row whatever the input, while the group below gives 0 rows for an input
      // of 0 and unknown for an unknown one.
      return R::OneRow;
    case Id::First: case Id::Last: case Id::Random: case Id::Sum: case Id::Product: case Id::Mean:
    case Id::Median: case Id::Minimum: case Id::Maximum: case Id::StandardDeviation: case Id::Variance:
      return R::AtMostOneRow;
    case Id::Take: return R::Take;
    case Id::EqualTo: return R::Equality;
    case Id::NotEqualTo: return R::Inequality;
    case Id::IsIn: return R::Membership;
    case Id::Not: return R::Negation;
    case Id::And: return R::And;
    case Id::Or: return R::Or;
    case Id::ExclusiveOr: return R::ExclusiveOr;
    case Id::Filter: return R::Filter;
    case Id::Select: return R::Selection;
    case Id::Attribute: return R::Attribute;
    case Id::SourceEndpoint: case Id::TargetEndpoint: return R::Endpoint;
    case Id::InGroup: return R::InGroup;
  }
  return R::Unknown;
}

// `c` is the input's estimate. A rule that builds a new `Estimate` makes each field it leaves out
// unknown, so a field that should survive, the group layer included, has to be passed on by name.
Estimate estimate_operation(EstimateRule rule, const NodeTypeKey& key, const OperationPayload& payload,
                            const Estimate& c, const GraphState& graph, StatisticCache& statistics) {
  using R = EstimateRule;
  switch (rule) {
    case R::PassThrough:
      return c;
    case R::ValueMapping:
      return Estimate{c.rows, std::nullopt, c.selectivity, c.group_payload};
    case R::RowsOnly:
      // Unlike the comparison rule below, this drops the group layer too.
      return keep_expected_rows(c);
    case R::Comparison:
      return Estimate{c.rows, std::nullopt, std::nullopt, c.group_payload};
    case R::Unknown:
      return unknown_estimate(c);
    case R::DistinctOnly:
      return Estimate{std::nullopt, c.distinct, std::nullopt};
    case R::OneRow:
      return Estimate{1, 1, std::nullopt};
    case R::AtMostOneRow:
      if (!c.rows) return {};
      return Estimate{*c.rows > 0 ? 1 : 0, std::nullopt, std::nullopt};
    case R::Take:
      // Taking 10 from 1000 rows with 4 distinct values gives 10 rows and 4 distinct values.
      return Estimate{min_known(c.rows, payload.count), min_known(c.distinct, payload.count), std::nullopt,
                      c.group_payload};
    case R::Equality:
    case R::Inequality: {
      Estimate out{c.rows, std::nullopt, std::nullopt, c.group_payload};
      if (c.distinct) {
        // Values are taken to be evenly spread: 4 distinct ones give 0.25 for equality and 0.75
        // for inequality. The floor of 1 avoids a division by zero.
        const double equal = 1.0 / static_cast<double>(std::max<std::uint64_t>(*c.distinct, 1));
        out.selectivity = rule == R::Equality ? equal : 1.0 - equal;
      }
      return out;
    }
    case R::Membership: {
      const Estimate o = argument_estimate(payload.argument, graph, statistics);
      Estimate out{c.rows, std::nullopt, std::nullopt, c.group_payload};
      // The argument's rows, duplicates included, stand for the values looked up: 3 rows against
      // 12 distinct values give 0.25.
      if (o.rows && c.distinct) out.selectivity = bounded_selectivity(*o.rows, *c.distinct);
      return out;
    }
    case R::Negation: {
      Estimate out = c;
      if (out.selectivity) out.selectivity = 1.0 - *out.selectivity;
      return out;
    }
    case R::And:
    case R::Or:
    case R::ExclusiveOr: {
      const Estimate o = argument_estimate(payload.argument, graph, statistics);
      Estimate out{c.rows, c.distinct, std::nullopt, c.group_payload};
      if (c.selectivity && o.selectivity) {
        const double a = *c.selectivity, b = *o.selectivity;
        out.selectivity = rule == R::And ? and_selectivity(a, b) : rule == R::Or ? or_selectivity(a, b)
                                                                                 : xor_selectivity(a, b);
      }
      return out;
    }
    case R::Filter:
      // The argument is the predicate. If its selectivity is unknown, the input estimate passes
      // unchanged, as if every row were kept.
      return scale_estimate(c, argument_estimate(payload.argument, graph, statistics).selectivity);
    case R::Selection: {
      const std::optional<std::uint64_t> n =
          key.arity == Arity::Definite ? std::optional<std::uint64_t>{1} : is_multiple(key.arity) ? c.distinct : c.rows;
      return Estimate{n, n, std::nullopt};
    }
    case R::EntityIndex:
      return Estimate{c.rows, c.rows, c.selectivity, c.group_payload};
    case R::Attribute: {
      // Without distinct counts the field stays unknown; an equality on this attribute then has no
      // selectivity, and a filter by it keeps the estimated rows as they are.
      if (!statistics.counts_distinct()) return Estimate{c.rows, std::nullopt, std::nullopt, c.group_payload};
      const std::uint64_t m = distinct_attribute_values(domain_of(key), payload.identifier, statistics);
      // On a unit lane only the rows cap `m`; on other lanes the context's own distinct count caps
      // it as well.
      if (key.lane == LaneKind::IndexedUnit)
        return Estimate{c.rows, c.rows ? std::min(*c.rows, m) : m, std::nullopt, c.group_payload};
      return bounded_distinct(c, m);
    }
    case R::Endpoint:
      // Endpoints are nodes, so there are at most as many distinct ones as the graph has nodes.
      return bounded_distinct(c, entity_count(EntityKind::Node, statistics));
    case R::InGroup: {
      Estimate out{c.rows, c.distinct, std::nullopt, c.group_payload};
      if (key.lane != LaneKind::IndexedUnit || !c.rows) return out;
      const std::uint64_t g = group_member_count(domain_of(key), payload.identifier, statistics);
      // Assumes the group's members are among the rows as far as they fit: 20 members against 100
      // rows give 0.2, and 200 members give 1. Zero rows give 0.
      out.selectivity = static_cast<double>(std::min(g, *c.rows)) /
                        static_cast<double>(std::max<std::uint64_t>(*c.rows, 1));
      return out;
    }
  }
  return {};
}

// The reference points into `e` or its chain, so it must not outlive `e`.
const Estimate& innermost_estimate(const Estimate& e) {
  const Estimate* at = &e;
  while (at->group_payload) at = at->group_payload.get();
  return *at;
}

// Adjusts only the innermost layer. Payloads are shared and const, so each layer on the way down
// is copied instead of changed; an estimate with no layer at all fails the check.
Estimate lift_estimate(const Estimate& outer, const std::function<Estimate(const Estimate&)>& adjust) {
  ensure(outer.group_payload != nullptr, kLiftWithoutPayload);
  Estimate out = outer;
  const Estimate& inner = *outer.group_payload;
  out.group_payload = std::make_shared<const Estimate>(inner.group_payload ? lift_estimate(inner, adjust) : adjust(inner));
  return out;
}

// Level 0 is `outer` itself and each further level steps one payload down, so the chain must hold
// at least `level` payloads.
Estimate estimate_at_level(const Estimate& outer, std::uint64_t level,
                           const std::function<Estimate(const Estimate&)>& adjust) {
  if (level == 0) return adjust(outer);
  ensure(outer.group_payload != nullptr, kNestedWithoutPayload);
  Estimate out = outer;
  out.group_payload = std::make_shared<const Estimate>(estimate_at_level(*outer.group_payload, level - 1, adjust));
  return out;
}

// These three treat the operands as independent: 0.5 and 0.2 give 0.1, 0.6 and 0.5. `fma` rounds
// once for the product and sum together.
double and_selectivity(double a, double b) { return a * b; }
double or_selectivity(double a, double b) { return std::fma(a, -b, a + b); }
double xor_selectivity(double a, double b) { return std::fma(2.0 * a, -b, a + b); }

double bounded_selectivity(std::uint64_t m, std::uint64_t distinct) {
  return std::min(static_cast<double>(m) / static_cast<double>(std::max<std::uint64_t>(distinct, 1)), 1.0);
}

Estimate scale_estimate(const Estimate& c, std::optional<double> selectivity) {
  if (!selectivity) return c;
  Estimate out{std::nullopt, c.distinct, c.selectivity, c.group_payload};
  if (c.rows) {
    // Halves round away from zero: 10 rows at 0.25 become 3, and a distinct count of 5 is then cut
    // to 3.
    const std::uint64_t r = saturate(std::round(static_cast<double>(*c.rows) * *selectivity));
    out.rows = r;
    out.distinct = min_known(c.distinct, r);
  }
  return out;
}

Estimate estimate_grouped_payload(const Estimate& c, const Estimate& k) {
  // The empty payload still marks the result as grouped, so the helpers that require a layer find
  // one.
  if (!c.rows || !k.distinct) return Estimate{{}, {}, {}, std::make_shared<const Estimate>()};
  const std::uint64_t g = std::min(*c.rows, *k.distinct);
  // Rounds the group size up: 10 rows over 3 keys make 3 groups of 4. Adding the remainder test to
  // the quotient cannot overflow, as adding `g - 1` to the rows first could.
  const std::uint64_t p = g == 0 ? 0 : *c.rows / g + (*c.rows % g != 0);
  auto payload = std::make_shared<const Estimate>(Estimate{p, min_known(c.distinct, p), c.selectivity});
  return Estimate{g, g, std::nullopt, std::move(payload)};
}

Estimate estimate_product_rows(const Estimate& c) {
  if (!c.group_payload) return {};
  const Estimate& p = *c.group_payload;
  auto product = [](std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) -> std::optional<std::uint64_t> {
    std::uint64_t out;
    // A product that overflows becomes unknown instead of wrapping to a small number. Since group
    // sizes are rounded up, 10 rows grouped by 3 keys come back as 12.
    if (!a || !b || __builtin_mul_overflow(*a, *b, &out)) return std::nullopt;
    return out;
  };
  Estimate out{product(c.rows, p.rows), product(c.rows, p.distinct), p.selectivity};
  if (out.rows && out.distinct) out.distinct = std::min(*out.distinct, *out.rows);
  return out;
}

std::uint64_t distinct_attribute_values(int domain, const AttributeName& name, StatisticCache& statistics) {
  return domain == 0 ? statistic_cache_get<NodeAttributeDistinctCount>(statistics, name)
                     : statistic_cache_get<EdgeAttributeDistinctCount>(statistics, name);
}

std::uint64_t group_member_count(int domain, const GroupIndex& group, StatisticCache& statistics) {
  return domain == 0 ? statistic_cache_get<GroupNodeCount>(statistics, group)
                     : statistic_cache_get<GroupEdgeCount>(statistics, group);
}

Estimate keep_expected_rows(const Estimate& operand) { return Estimate{operand.rows, std::nullopt, std::nullopt}; }

// The operand is ignored altogether, so its group layer is not carried on either.
Estimate unknown_estimate(const Estimate&) { return {}; }

}  // namespace rozodudo::query
