/*
 * Carries out the per-value operations the registry admits for dynamic values, choosing the path
 * by a value's role and, for an index, by its domain as well. The work on plain contents goes to
 * scalar and identifier kernels; clip, median and string results are then rebuilt in the role and
 * domain they came from. Two kinds of trouble stay apart: a role or domain that an operation does
 * not handle ends in fault, while a problem with one element returns as a FailureRef. Nothing here
 * keeps state between calls.
 */
#include "query/capabilities/values.hpp"

#include "core/fault.hpp"
#include "query/capabilities/compare.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {
namespace {

using P = DynIndexView::Payload;
using OwnedPayload = DynIndexOwned::Payload;

// The role word is appended straight after the prefix, so a prefix has to end in a space. Since
// this never returns, callers can end on it after their switch without producing a value.
[[noreturn]] void stop_role(std::string_view prefix, const DynValue& value) {
  std::string text(prefix);
  text += dyn_value_role_word(value);
  fault(text);
}

bool is_index_of(const DynValue& value, IndexDomain domain) {
  return value.role() == ValueRole::Index && value.as_index().domain == domain;
}

// in_place_index picks the payload alternative by position, and the number has to fit the domain:
// in this code positions sit at 0, identifiers at 1 and plain values at 3. The compiler does not
// tie the two together, so a new domain needs its number chosen by hand.
DynValue identifier_index(IndexDomain domain, Identifier id) {
  return DynValue::index(DynIndexView{domain, P(std::in_place_index<1>, owned_identifier_ref(std::move(id)))});
}

DynValue value_index(Value value) {
  return DynValue::index(
      DynIndexView{IndexDomain::Value, P(std::in_place_index<3>, owned_value_ref(std::move(value)))});
}

// An error is moved on unchanged and make does not run. On success make turns the plain result
// back into a dynamic value, which is how the callers restore the role and domain.
template <class T>
DynValueOrFailure wrap(Result<T, FailureRef> result, auto make) {
  if (!result.ok()) return Err{std::move(result).error()};
  return make(std::move(result).value());
}

// Form matters only to the failure type: the same integer identifier, say 7, is reported as a node
// index, a group index or an attribute name depending on the caller. It cannot be deduced, so each
// call names it.
template <class Form>
Result<std::string_view, FailureRef> text_of_identifier(const IdentifierRef& id, std::string_view operation) {
  if (!id.is_int()) return id.text();
  return Err{new_failure<NonStringValueOf<Form>>(operation, Identifier(id.as_int()))};
}

Result<std::string_view, FailureRef> text_of_value(const ValueRef& value, std::string_view operation) {
  if (value.kind() == ValueKind::String) return value.text();
  // The failure gets an owned copy because the ValueRef may borrow from a value that is gone by
  // the time the failure is read.
  return Err{new_failure<NonStringValueOf<ValueForm>>(operation, value_ref_to_owned(value))};
}

ValueKind identifier_kind(const IdentifierRef& id) { return id.is_int() ? ValueKind::Int : ValueKind::String; }

}  // namespace

bool operator==(const EquivalenceKey& a, const EquivalenceKey& b) { return value_equality_eq(a.value_, b.value_); }

EquivalenceKey value_equivalence_key(const DynValue& value) {
  if (value.role() == ValueRole::Failure)
    stop_role("registry admitted ValueEquivalence for dynamic value role ", value);
  return EquivalenceKey(value);
}

// Turns a failure held as an ordinary value into a failed part, so that it does not reach
// value_grouping_key, which would stop the call on it.
std::optional<Part<DynValue>> grouping_key_value(std::optional<Part<DynValue>> answer) {
  // The tests must run in this order: value() is read only once the answer is known to be present
  // and not failed.
  if (answer && !answer->failed() && answer->value().role() == ValueRole::Failure)
    return Part<DynValue>::failed_with(new_failure<UnsupportedValueRoleCause>("grouping key", "grouping", "failure"));
  return answer;
}

// The key is owned, so a bucket can outlive the value it was taken from. The domain is part of the
// key: a scalar is filed under Value and an attribute name under Attribute, while an index keeps
// its own domain.
DynIndexOwned value_grouping_key(const DynValue& value) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return DynIndexOwned{IndexDomain::Value,
                           OwnedPayload(std::in_place_index<3>, grouping_key_of_scalar(value.as_scalar()))};
    case ValueRole::Attribute:
      return DynIndexOwned{IndexDomain::Attribute,
                           OwnedPayload(std::in_place_index<1>, key_into_owned(value.as_attribute()))};
    case ValueRole::Index:
      return clone_dyn_index_owned(value.as_index());
    case ValueRole::EntityReference: {
      // An entity is keyed by its index resolved against the graph it refers to, so that graph
      // must still be alive here.
      const EntityRef ref = value.as_entity();
      return resolve_dyn_index_owned(ref.index, *ref.graph);
    }
    case ValueRole::FailureKind:
      return DynIndexOwned{IndexDomain::FailureKind, OwnedPayload(value.as_failure_kind())};
    case ValueRole::Failure:
      break;
  }
  fault("registry admitted ValueGrouping for a dynamic failure-value lane");
}

// All three values must share one role and, for indices, one domain. Any mixture falls through the
// nested tests to the fault at the end, so a branch added here has to return its result.
DynValueOrFailure value_clip(DynValue value, DynValue lower, DynValue upper, std::string_view operation) {
  const ValueRole role = value.role();
  if (role == lower.role() && role == upper.role()) {
    if (role == ValueRole::Scalar)
      return wrap(clip_scalar(value.as_scalar(), lower.as_scalar(), upper.as_scalar(), operation), dyn_scalar);
    if (role == ValueRole::Attribute)
      return wrap(clip_identifier(value.as_attribute(), lower.as_attribute(), upper.as_attribute(), operation, false),
                  dyn_attribute);
    if (role == ValueRole::Index) {
      const DynIndexView& v = value.as_index();
      const DynIndexView& lo = lower.as_index();
      const DynIndexView& hi = upper.as_index();
      const IndexDomain d = v.domain;
      if (lo.domain == d && hi.domain == d) {
        switch (d) {
          case IndexDomain::Positional: {
            // With bounds 2 and 5, position 1 becomes 2, 9 becomes 5 and 4 stays. Equal bounds are
            // valid and give that one position; 5 and 2 as lower and upper give a failure instead
            // of a swapped range.
            const std::uint64_t x = v.position(), a = lo.position(), b = hi.position();
            if (a > b) return Err{new_failure<InvalidClipBoundsOf<PositionForm>>(operation, a, b)};
            return DynValue::index(DynIndexView{d, P(std::in_place_index<0>, x < a ? a : x < b ? x : b)});
          }
          case IndexDomain::Node:
          case IndexDomain::Attribute:
            // The lambda captures the domain because clip_identifier returns a bare identifier,
            // which no longer tells a node from an attribute name.
            return wrap(clip_identifier(v.identifier(), lo.identifier(), hi.identifier(), operation,
                                        d == IndexDomain::Node),
                        [d](Identifier id) { return identifier_index(d, std::move(id)); });
          case IndexDomain::Value:
            return wrap(clip_scalar(v.value(), lo.value(), hi.value(), operation), value_index);
          default:
            break;
        }
      }
    }
  }
  std::string text = "registry admitted ValueClip for incompatible dynamic value roles ";
  text += dyn_value_role_word(value);
  text += ", ";
  text += dyn_value_role_word(lower);
  text += ", and ";
  text += dyn_value_role_word(upper);
  fault(text);
}

Result<std::string_view, FailureRef> value_string_get(const DynValue& value, std::string_view operation) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return text_of_value(value.as_scalar(), operation);
    case ValueRole::Attribute:
      return text_of_identifier<AttributeNameForm>(value.as_attribute(), operation);
    case ValueRole::Index: {
      const DynIndexView& index = value.as_index();
      switch (index.domain) {
        case IndexDomain::Node:
          return text_of_identifier<NodeIndexForm>(index.identifier(), operation);
        case IndexDomain::Group:
          return text_of_identifier<GroupIndexForm>(index.identifier(), operation);
        case IndexDomain::Attribute:
          return text_of_identifier<AttributeNameForm>(index.identifier(), operation);
        case IndexDomain::Value:
          return text_of_value(index.value(), operation);
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  // Roles without text arrive here, and so do index domains without text, such as Positional.
  stop_role("registry admitted ValueString for dynamic value role ", value);
}

// Only the receiver's role and domain are used; its old content is not read. A receiver that held
// an integer identifier therefore gets a text one. The accepted roles and domains match those of
// value_string_get, so what was read as text can be written back.
DynValue value_string_with_string(const DynValue& receiver, std::string text) {
  switch (receiver.role()) {
    case ValueRole::Scalar:
      return dyn_scalar(Value(std::move(text)));
    case ValueRole::Attribute:
      return dyn_attribute(Identifier(std::move(text)));
    case ValueRole::Index: {
      const IndexDomain d = receiver.as_index().domain;
      if (d == IndexDomain::Node || d == IndexDomain::Group || d == IndexDomain::Attribute)
        return identifier_index(d, Identifier(std::move(text)));
      if (d == IndexDomain::Value) return value_index(Value(std::move(text)));
      break;
    }
    default:
      break;
  }
  stop_role("registry supplied ValueString::with_string with dynamic role ", receiver);
}

// The parameter is destroyed on return, so the result is converted to an owned Value and does not
// borrow from it.
Value value_scalar_get(DynValue value) {
  if (value.role() == ValueRole::Scalar) return value_ref_to_owned(value.as_scalar());
  if (is_index_of(value, IndexDomain::Value)) return value_ref_to_owned(value.as_index().value());
  stop_role("registry admitted ValueScalar for dynamic value role ", value);
}

DynValue value_scalar_from_scalar(const DynValue& receiver, Value value) {
  if (receiver.role() == ValueRole::Scalar) return dyn_scalar(std::move(value));
  if (is_index_of(receiver, IndexDomain::Value)) return value_index(std::move(value));
  stop_role("registry supplied ValueScalar::from_scalar with dynamic role ", receiver);
}

std::optional<FailureRef> value_median_check(const DynValue& value, std::string_view operation) {
  if (value.role() == ValueRole::Scalar) return scalar_median_check(value.as_scalar(), operation);
  if (is_index_of(value, IndexDomain::Value)) return scalar_median_check(value.as_index().value(), operation);
  stop_role("registry admitted ValueMedian for dynamic value role ", value);
}

// Without an upper value, high stays empty and the kernel works from lower alone. The result takes
// its role from lower, so two value indices give a value index and two scalars give a scalar.
DynValueOrFailure value_median_midpoint(DynValue lower, std::optional<DynValue> upper, std::string_view operation) {
  if (lower.role() == ValueRole::Scalar) {
    // The role of upper is checked before as_scalar reads it, and the message names both sides of
    // the mismatch.
    if (upper && upper->role() != ValueRole::Scalar)
      stop_role("registry admitted ValueMedian for incompatible dynamic value roles scalar and ", *upper);
    std::optional<ValueRef> high;
    if (upper) high = upper->as_scalar();
    return wrap(median_midpoint(lower.as_scalar(), std::move(high), operation), dyn_scalar);
  }
  if (is_index_of(lower, IndexDomain::Value)) {
    if (upper && !is_index_of(*upper, IndexDomain::Value))
      stop_role("registry admitted ValueMedian for incompatible dynamic value roles value index and ", *upper);
    std::optional<ValueRef> high;
    if (upper) high = upper->as_index().value();
    return wrap(median_midpoint(lower.as_index().value(), std::move(high), operation), value_index);
  }
  stop_role("registry admitted ValueMedian for dynamic value role ", lower);
}

// Gives the kind of the content, not of the wrapper: a node index with an integer identifier and a
// scalar 3 both answer Int. Positional and group indices are not handled and stop the call.
ValueKind value_kind_of(const DynValue& value) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return value.scalar_kind();
    case ValueRole::Attribute:
      return identifier_kind(value.as_attribute());
    case ValueRole::Index: {
      const DynIndexView& index = value.as_index();
      if (index.domain == IndexDomain::Node || index.domain == IndexDomain::Attribute)
        return identifier_kind(index.identifier());
      if (index.domain == IndexDomain::Value) return index.value().kind();
      break;
    }
    default:
      break;
  }
  stop_role("registry admitted ValueKindTest for dynamic value role ", value);
}

}  // namespace rozodudo::query
