/*
 * Compares two dynamic values by role first and by payload second. The two equality entry points
 * share one payload comparison and differ in the role checks made before it. The two ordering
 * entry points use the same scalar, identifier and index comparisons, but a pair of differing
 * roles stops the call in one and yields Incomparable in the other.
 */
#include "query/capabilities/compare.hpp"

#include <string>

#include "core/fault.hpp"

namespace rozodudo::query {
namespace {

[[noreturn]] void stop_pair(std::string_view capability, const DynValue& a, const DynValue& b) {
  std::string text = "registry admitted ";
  text += capability;
  text += " for incompatible dynamic value roles ";
  text += dyn_value_role_word(a);
  text += " and ";
  text += dyn_value_role_word(b);
  fault(text);
}

// Both values must already have the same role: the switch reads only the role of `a`, and `b` is
// then read through the same accessor. Both callers check this first.
bool payload_equal(const DynValue& a, const DynValue& b) {
  switch (a.role()) {
    case ValueRole::Scalar:
      return value_eq(a.as_scalar(), b.as_scalar());
    case ValueRole::Attribute:
      return a.as_attribute() == b.as_attribute();
    case ValueRole::Index:
      return dyn_index_view_eq(a.as_index(), b.as_index());
    case ValueRole::FailureKind:
      return a.as_failure_kind() == b.as_failure_kind();
    case ValueRole::EntityReference: {
      const EntityRef& x = a.as_entity();
      const EntityRef& y = b.as_entity();
      // Equal indices in two different graphs are different entities. Only value_equality_eq gets
      // here, as value_equality_of stops on entity references.
      return x.graph == y.graph && x.index == y.index;
    }
    case ValueRole::Failure:
      fault("registry admitted equality for a dynamic failure-value lane");
  }
  return false;
}

// An integer and a text identifier have no order between them.
PartialOrder order_identifiers(const IdentifierRef& a, const IdentifierRef& b) {
  if (a.is_int() != b.is_int()) return PartialOrder::Incomparable;
  // compare() returns a signed int, and `<=> 0` turns it into an ordering, so both branches have
  // one type. For "ab" and "b" it is negative, which gives Less.
  auto o = a.is_int() ? (a.as_int() <=> b.as_int()) : (a.text().compare(b.text()) <=> 0);
  return o < 0 ? PartialOrder::Less : o > 0 ? PartialOrder::Greater : PartialOrder::Equal;
}

}  // namespace

bool value_equality_eq(const DynValue& a, const DynValue& b) {
  if (a.role() != b.role()) return false;
  return payload_equal(a, b);
}

bool value_equality_of(const DynValue& a, const DynValue& b) {
  if (a.role() != b.role() || a.role() == ValueRole::EntityReference || a.role() == ValueRole::Failure)
    stop_pair("ValueEquality", a, b);
  return payload_equal(a, b);
}

PartialOrder value_ordering_compare(const DynValue& a, const DynValue& b) {
  // Two integers, the common pair, need no value view.
  if (a.role() == ValueRole::Scalar && b.role() == ValueRole::Scalar && a.scalar_kind() == ValueKind::Int &&
      b.scalar_kind() == ValueKind::Int) {
    const std::int64_t x = a.int_payload(), y = b.int_payload();
    return x < y ? PartialOrder::Less : x > y ? PartialOrder::Greater : PartialOrder::Equal;
  }
  if (a.role() == b.role()) {
    switch (a.role()) {
      case ValueRole::Scalar:
        return value_partial_cmp(a.as_scalar(), b.as_scalar());
      case ValueRole::Attribute:
        return order_identifiers(a.as_attribute(), b.as_attribute());
      case ValueRole::Index:
        // Failing any of these tests leaves the switch and reaches the stop below.
        if (is_orderable_dyn_index(a.as_index()) && is_orderable_dyn_index(b.as_index()) &&
            same_dyn_index_domain(a.as_index(), b.as_index()))
          return compare_dyn_index(a.as_index(), b.as_index());
        break;
      default:
        break;
    }
  }
  stop_pair("ValueOrdering", a, b);
}

PartialOrder compare_dyn_value(const DynValue& a, const DynValue& b) {
  if (a.role() != b.role()) return PartialOrder::Incomparable;
  switch (a.role()) {
    case ValueRole::Scalar:
      return value_partial_cmp(a.as_scalar(), b.as_scalar());
    case ValueRole::Attribute:
      return order_identifiers(a.as_attribute(), b.as_attribute());
    case ValueRole::Index:
      // No orderability or domain test comes first here, unlike in value_ordering_compare; the
      // answer is whatever compare_dyn_index returns.
      return compare_dyn_index(a.as_index(), b.as_index());
    default:
      return PartialOrder::Incomparable;
  }
}

}  // namespace rozodudo::query
