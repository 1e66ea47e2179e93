// Membership: whether each element's value is in the set its argument gave,
// built once per evaluation before any element is tested. A typed Int, Float
// or text column probes the set cell by cell without making lane values;
// index values held as addresses of the record whose entities the set holds
// (or whose literals it located) probe by address; dynamic values probe as
// they are. Failed elements keep their failures.
#include "query/operations/operation.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

struct ValueMembershipKernel {
  // Under a drop, an element that failed unmade (a missing attribute) stays
  // unmade: its position is carried over as it is.
  static constexpr bool kKeepsFailuresInPlace = true;
  MembershipSetRef set;

  // A set of integers answers a typed column from its bits or its table:
  // numbers by value, every other type (and Null) is no integer.
  void by_span(const ValueColumn& values, std::uint8_t* masks, std::uint32_t n) const {
    const bool span = !set->bits.empty();
    if (values.type() == ColumnType::Int) {
      if (span) set->test_ints(values.cells<ColumnType::Int>(), masks, n);
      else set->ints.test_ints(values.cells<ColumnType::Int>(), masks, n);
    } else if (values.type() == ColumnType::Float) {
      if (span) set->test_floats(values.cells<ColumnType::Float>(), masks, n);
      else set->ints.test_floats(values.cells<ColumnType::Float>(), masks, n);
    } else {
      std::fill_n(masks, n, std::uint8_t{0});
      return;
    }
    if (values.validity())
      for (std::uint32_t i = 0; i < n; ++i) masks[i] &= values.valid(i);
  }

  // A set of texts only answers a String column from its text table; Nulls
  // and failed elements are no member (their failures stay in front).
  void by_texts(const LaneBatch& in, std::uint8_t* masks, std::uint32_t n) const {
    const TextTable& texts = set->texts;
    const auto* cells = in.values.cells<ColumnType::String>();
    if (in.failures.empty() && !in.values.validity()) {
      texts.test(cells, masks, n);
      return;
    }
    FailureCursor failed(in.failures);
    for (std::uint32_t i = 0; i < n; ++i)
      masks[i] = !failed.at(i) && in.values.valid(i) && texts.contains(cells[i]);
  }

  // Index values held as addresses of the members' record are tested by
  // address; failed elements are no member.
  void by_addresses(const LaneBatch& in, std::uint8_t* masks, std::uint32_t n) const {
    const std::vector<std::uint64_t>& bits = set->entities.bits(in.values.reference_domain());
    const std::uint64_t* words = bits.data();
    const std::size_t extent = bits.size();
    const std::uint32_t* addresses = in.values.reference_addresses();
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t a = addresses[i];
      masks[i] = (a >> 6) < extent && ((words[a >> 6] >> (a & 63)) & 1);
    }
    for (const PositionedFailure& f : in.failures) masks[f.position] = 0;
  }

  // Any other lane against members held as addresses: only an index value of
  // an entity of their record can be one, found by its identifier.
  void by_entity_values(const LaneBatch& in, std::uint8_t* masks) const {
    const EntityMembers& members = set->entities;
    visit_keys(
        in,
        [&](std::uint32_t p, const auto& probe) {
          if constexpr (std::is_same_v<std::decay_t<decltype(probe)>, DynValue>) masks[p] = members.holds_value(probe);
          else masks[p] = 0;
        },
        [&](std::uint32_t p, const FailureRef&) {
          masks[p] = 0;
          return true;
        });
  }

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    std::uint8_t* masks = out.masks.data();
    const LaneKeySet& keys = set->values;
    const ColumnType type = in.values.type();
    const ValueColumn& values = in.values;
    const bool addressed = !set->entities.empty() && values.index_references() && !values.index_pairs() &&
                           values.reference_graph() == set->entities.graph();
    if (set->holds_no_value()) {
      std::fill_n(masks, n, std::uint8_t{0});
    } else if (addressed) {
      by_addresses(in, masks, n);
    } else if (!set->entities.empty() && keys.empty()) {
      by_entity_values(in, masks);
    } else if ((!set->bits.empty() || !set->ints.empty()) && type != ColumnType::Dynamic) {
      by_span(in.values, masks, n);
    } else if (!set->texts.empty() && type == ColumnType::String) {
      by_texts(in, masks, n);
    } else if (set->typed_only()) {
      // Cells of another type, or values of any form, against typed members.
      visit_keys(
          in, [&](std::uint32_t p, const auto& probe) { masks[p] = set->holds_typed(probe); },
          [&](std::uint32_t p, const FailureRef&) {
            masks[p] = 0;
            return true;
          });
    } else {
      // Failed positions probe their placeholders; their failures stay in front.
      visit_hashed_keys(
          SetKeys<LaneKeySet>{keys}, in, [&](std::uint32_t p, const auto& probe) { masks[p] = keys.contains(probe); },
          [&](std::uint32_t p, const FailureRef&) {
            masks[p] = 0;
            return true;
          });
    }
    out.failures.swap(in.failures);
    std::swap(out.deferred, in.deferred);
    out.index.swap(in.index);
  }
};

// Masks: the set is at most both truth values, one bit each.
struct MaskMembershipKernel {
  std::uint8_t members;

  void operator()(LaneBatch& in, LaneBatch& out) {
    out.swap(in);
    std::uint8_t* masks = out.masks.data();
    for (std::uint32_t i = 0; i < out.size; ++i) masks[i] = (members >> (masks[i] & 1u)) & 1u;
  }
};

EvalResult apply_is_in(const EvalContext&, const OperationPayload&, DynLane input, const EvaluatedOperands& operands) {
  using L = LaneKind;
  ensure(operands.set != nullptr, "registry routed a membership test an argument that is not a set");
  // A set that could not be built fails the lane as a whole: inside groups,
  // every group's lane.
  if (operands.set->unbuilt) return Err{*operands.set->unbuilt};
  if (input.kind() == L::IndexedMask || input.kind() == L::BareMask)
    return bind_binary<MaskMembershipKernel, L::IndexedMask, L::IndexedMask, L::BareMask, L::BareMask, false>(
        std::move(input), MaskMembershipKernel{operands.set->masks});
  return bind_binary<ValueMembershipKernel, L::IndexedValue, L::IndexedMask, L::BareValue, L::BareMask, false>(
      std::move(input), ValueMembershipKernel{operands.set});
}

}  // namespace

ApplyFn membership_apply() { return &apply_is_in; }

}  // namespace rozodudo::query
