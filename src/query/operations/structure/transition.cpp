// Transition: each value carried into another role. The rule of one value is
// the table of sources each target takes; a value already in the target's role
// is refused like any other. Roles change, so there is no typed column to
// keep: the rule is the kernel, except masks, which convert without failing,
// and node and group index values held as addresses, whose keys become Int or
// String cells as values.
#include "query/error/causes.hpp"
#include "query/graph/reads.hpp"
#include "query/operations/value_map.hpp"

namespace rozodudo::query {

namespace {

using Id = OperationId;
using P = DynIndexView::Payload;
using D = IndexDomain;

// Gives the target's wording for refusal messages. TransitionFailureKind has no case of its own
// and is answered by the default, so a new target without a case here would be reported as
// "FailureKindValue".
constexpr std::string_view target_name(Id target) {
  switch (target) {
    case Id::TransitionScalar: return "Scalar";
    case Id::TransitionValueIndex: return "IndexValue<Value>";
    case Id::TransitionMask: return "Mask";
    case Id::TransitionBoolIndex: return "IndexValue<bool>";
    case Id::TransitionPositionalIndex: return "IndexValue<Positional>";
    case Id::TransitionNodeIndex: return "IndexValue<NodeIndex>";
    case Id::TransitionGroupIndex: return "IndexValue<GroupIndex>";
    case Id::TransitionAttributeNameIndex: return "IndexValue<AttributeName>";
    case Id::TransitionAttributeName: return "AttributeName";
    case Id::TransitionFailureKindIndex: return "IndexValue<FailureKind>";
    default: return "FailureKindValue";
  }
}

constexpr std::string_view kLabel = "Transition";

// The number in in_place_index picks the payload alternative, and it has to agree with the domain
// beside it: TransitionRule::scalar switches on the domain and then calls the accessor for that
// domain. The pairs used in this file are 0 for a position, 1 for an identifier, 3 for a value, 4
// for a boolean and 6 for a failure kind.
DynValue positional(std::uint64_t p) { return DynValue::index(DynIndexView{D::Positional, P(std::in_place_index<0>, p)}); }
DynValue boolean_index(bool b) { return DynValue::index(DynIndexView{D::Bool, P(std::in_place_index<4>, b)}); }
DynValue value_index(Value v) {
  return DynValue::index(DynIndexView{D::Value, P(std::in_place_index<3>, owned_value_ref(std::move(v)))});
}
// An integer key stays an Int and a text key is copied into a String of its own; text that looks
// like a number is not parsed.
Value value_of(const IdentifierRef& id) {
  return id.is_int() ? Value(id.as_int()) : Value(std::string(id.text()));
}

// Target is a template parameter, so each instance keeps only its own branches. scalar() picks a
// from_ helper by the source's role and index domain, and the helper either builds the target's
// form or refuses. typed() answers a whole column at once where it can.
template <Id Target>
struct TransitionRule {
  static constexpr std::string_view kName = target_name(Target);

  // Names only the source's role. It serves when the role itself rules the target out; the
  // refusals below also carry the value, key or position that did not fit.
  static DynValueOrFailure refuse_role(const DynValue& v) {
    return Err{new_failure<InvalidTransitionOf<RoleWordForm>>(kLabel, dyn_value_role_word(v), kName)};
  }
  static DynValueOrFailure refuse_value(const ValueRef& v) {
    return Err{new_failure<InvalidTransitionOf<ValueForm>>(kLabel, value_ref_to_owned(v), kName)};
  }
  // Form chooses the wording for where the identifier came from: an attribute name, a node index
  // or a group index.
  template <class Form>
  static DynValueOrFailure refuse_identifier(const IdentifierRef& id) {
    return Err{new_failure<InvalidTransitionOf<Form>>(kLabel, key_into_owned(id), kName)};
  }
  static DynValueOrFailure refuse_position(std::uint64_t p) {
    return Err{new_failure<InvalidTransitionOf<PositionForm>>(kLabel, p, kName)};
  }

  // The target's form of an identifier (or a value turned identifier).
  static DynValue of_identifier(Identifier id) {
    // A bare attribute name is a role of its own, while the other identifier targets are indexes
    // that differ only in domain. Any target not named here would end up in the Attribute domain,
    // so callers enter only under kIdentifierTarget.
    if constexpr (Target == Id::TransitionAttributeName) return dyn_attribute(std::move(id));
    else {
      constexpr D domain = Target == Id::TransitionNodeIndex    ? D::Node
                           : Target == Id::TransitionGroupIndex ? D::Group
                                                                : D::Attribute;
      return DynValue::index(DynIndexView{domain, P(std::in_place_index<1>, owned_identifier_ref(std::move(id)))});
    }
  }
  // Guards each call of of_identifier. A target added here also needs its domain chosen there.
  static constexpr bool kIdentifierTarget = Target == Id::TransitionNodeIndex || Target == Id::TransitionGroupIndex ||
                                            Target == Id::TransitionAttributeNameIndex ||
                                            Target == Id::TransitionAttributeName;

  // A plain value (a scalar or a value index's).
  static DynValueOrFailure from_value(const ValueRef& v) {
    // Has no check for a source already in the target's role, so scalar() must refuse scalar to
    // scalar and value index to value index before calling.
    if constexpr (Target == Id::TransitionScalar) return dyn_scalar(value_ref_to_owned(v));
    else if constexpr (Target == Id::TransitionValueIndex) return value_index(value_ref_to_owned(v));
    else if constexpr (Target == Id::TransitionMask || Target == Id::TransitionBoolIndex) {
      // Only a real Bool passes: an Int 1 or a String "true" is refused, not converted.
      if (v.kind() != ValueKind::Bool) return refuse_value(v);
      return Target == Id::TransitionMask ? DynValue::scalar_bool(v.as_bool()) : boolean_index(v.as_bool());
    } else if constexpr (Target == Id::TransitionPositionalIndex) {
      // The sign is tested before the cast, since -1 would otherwise wrap to 18446744073709551615.
      // Zero is a valid position.
      if (v.kind() != ValueKind::Int || v.as_int() < 0) return refuse_value(v);
      return positional(static_cast<std::uint64_t>(v.as_int()));
    } else if constexpr (kIdentifierTarget) {
      // The kind of the value decides the kind of the key: Int 7 becomes the integer key 7, String
      // "7" the text key "7". Other kinds, Null included, are refused.
      if (v.kind() == ValueKind::Int) return of_identifier(Identifier(v.as_int()));
      if (v.kind() == ValueKind::String) return of_identifier(Identifier(std::string(v.text())));
      return refuse_value(v);
    } else {
      // Left for the two failure kind targets, which no plain value can become.
      return refuse_value(v);
    }
  }

  // An identifier of a name or a node, group or name index; `self` when the
  // source already has the target's role.
  template <class Form>
  static DynValueOrFailure from_identifier(const DynValue& source, const IdentifierRef& id, bool self) {
    if constexpr (Target == Id::TransitionScalar) return dyn_scalar(value_of(id));
    else if constexpr (Target == Id::TransitionValueIndex) return value_index(value_of(id));
    else if constexpr (Target == Id::TransitionPositionalIndex) {
      // A node with key 3 gives position 3; a text key or a negative one is refused with the key
      // in the message.
      if (!id.is_int() || id.as_int() < 0) return refuse_identifier<Form>(id);
      return positional(static_cast<std::uint64_t>(id.as_int()));
    } else if constexpr (kIdentifierTarget) {
      // Only the same role is refused. A key otherwise moves between domains unchanged, so a node
      // index becomes a group index with the same key, with no lookup in the graph.
      if (self) return refuse_role(source);
      return of_identifier(key_into_owned(id));
    } else {
      return refuse_role(source);
    }
  }

  static DynValueOrFailure from_position(const DynValue& source, std::uint64_t p) {
    // The largest signed 64-bit integer, 9223372036854775807. Positions are unsigned but become
    // signed Ints or integer keys, so a larger one is refused before the cast could turn it
    // negative.
    constexpr std::uint64_t kMax = (std::uint64_t{1} << 63) - 1;
    if constexpr (Target == Id::TransitionScalar || Target == Id::TransitionValueIndex || kIdentifierTarget) {
      if (p > kMax) return refuse_position(p);
      const auto i = static_cast<std::int64_t>(p);
      if constexpr (Target == Id::TransitionScalar) return dyn_scalar(Value(i));
      else if constexpr (Target == Id::TransitionValueIndex) return value_index(Value(i));
      else return of_identifier(Identifier(i));
    } else {
      return refuse_role(source);
    }
  }

  // Decides one element. v is never moved from, because the helpers may still need it to name its
  // role in a refusal.
  DynValueOrFailure scalar(DynValue v) const {
    switch (v.role()) {
      case ValueRole::Scalar:
        // from_value takes no self flag, so the same-role case is caught here, as it is for
        // D::Value below.
        if constexpr (Target == Id::TransitionScalar) return refuse_role(v);
        else return from_value(v.as_scalar());
      case ValueRole::Attribute:
        return from_identifier<AttributeNameForm>(v, v.as_attribute(), Target == Id::TransitionAttributeName);
      case ValueRole::FailureKind:
        if constexpr (Target == Id::TransitionFailureKindIndex)
          return DynValue::index(DynIndexView{D::FailureKind, P(std::in_place_index<6>, v.as_failure_kind())});
        else return refuse_role(v);
      case ValueRole::Index: {
        const DynIndexView& index = v.as_index();
        switch (index.domain) {
          case D::Value:
            if constexpr (Target == Id::TransitionValueIndex) return refuse_role(v);
            else return from_value(index.value());
          case D::Node:
            return from_identifier<NodeIndexForm>(v, index.identifier(), Target == Id::TransitionNodeIndex);
          case D::Group:
            return from_identifier<GroupIndexForm>(v, index.identifier(), Target == Id::TransitionGroupIndex);
          case D::Attribute:
            return from_identifier<AttributeNameForm>(v, index.identifier(),
                                                      Target == Id::TransitionAttributeNameIndex);
          case D::Bool:
            // A scalar and a mask share one form here, a boolean scalar. A boolean index does not
            // become a position or an identifier, and it is refused as a role whatever it holds.
            if constexpr (Target == Id::TransitionScalar) return DynValue::scalar_bool(index.boolean_value());
            else if constexpr (Target == Id::TransitionValueIndex) return value_index(Value(index.boolean_value()));
            else if constexpr (Target == Id::TransitionMask) return DynValue::scalar_bool(index.boolean_value());
            else return refuse_role(v);
          case D::Positional:
            return from_position(v, index.position());
          case D::FailureKind:
            if constexpr (Target == Id::TransitionFailureKind) return DynValue::failure_kind(index.kind());
            else return refuse_role(v);
          default:
            return refuse_role(v);
        }
      }
      default:
        return refuse_role(v);
    }
  }

  // Tries to answer the whole column at once. False means no column form applies and the elements
  // are left to scalar(); only the Scalar target has such forms.
  bool typed(ValueColumn& in, ValueColumn& out, std::uint8_t*, std::uint32_t n, bool&) const {
    if constexpr (Target == Id::TransitionScalar) {
      if (in.index_references() && !in.index_pairs())
        return keys_as_cells(in.reference_domain(), in.reference_addresses(), n, *in.reference_graph(), out);
      // Text identifiers of nodes or groups (sums of their keys and texts)
      // become their texts; texts the input made move with their store.
      if (in.index_texts() && (in.reference_domain() == D::Node || in.reference_domain() == D::Group)) {
        // Only the string views are copied, not the characters, so when the input owns the texts,
        // their store has to move to the output or the new cells would dangle.
        std::string_view* cells = out.start_typed<ColumnType::String>(n);
        std::copy_n(in.index_text_cells(), n, cells);
        if (in.owns_texts()) out.take_texts(in);
        return true;
      }
    }
    return false;
  }
};

// Values to masks: a Bool column copies its cells; the rule answers the rest.
struct ToMaskKernel {
  // Used only to describe the element in a new failure.
  const GraphState* graph;

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    std::uint8_t* masks = out.masks.data();
    const bool bools = in.values.type() == ColumnType::Bool;
    // Copies the cells of failed and invalid elements too; the loop below then records a failure
    // for each of those. With cells 1, 0, 1 and the middle one invalid, the first and last stand
    // as copied and the middle one goes through the rule.
    if (bools) std::copy_n(in.values.cells<ColumnType::Bool>(), n, masks);
    if (bools && in.failures.empty() && !in.values.validity()) {
      // Every element a Bool: the copy is the answer.
      out.index.swap(in.index);
      return;
    }
    const bool indexed = in.index.size() != 0;
    FailureCursor failed(in.failures);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Comes before any look at the value, so an element that had already failed keeps its first
      // failure and is not judged again.
      if (const FailureRef* failure = failed.at(i)) {
        out.failures.push_back({i, *failure});
        continue;
      }
      if (bools && in.values.valid(i)) continue;
      auto result = TransitionRule<Id::TransitionMask>{}.scalar(in.values.get(i));
      if (result.ok()) {
        masks[i] = result.value().as_scalar().as_bool();
        continue;
      }
      // The index is fetched only for a refused element. A lane without indexes passes a null
      // pointer instead.
      const DynIndex index = indexed ? in.index.get(i) : DynIndex();
      out.failures.push_back({i, at_element(std::move(result).error(), indexed ? &index : nullptr, *graph)});
    }
    // Has to follow the loop, which still reads in.index to place failures.
    out.index.swap(in.index);
  }
};

// Masks to values: a boolean scalar, its value index or a boolean index; never fails.
template <Id Target>
struct FromMaskKernel {
  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    const std::uint8_t* masks = in.masks.data();
    if constexpr (Target == Id::TransitionScalar) {
      std::copy_n(masks, n, out.values.start_typed<ColumnType::Bool>(n));
    } else {
      FailureCursor failed(in.failures);
      for (std::uint32_t i = 0; i < n; ++i) {
        // A failed element still takes up a cell. Without the placeholder every later value would
        // slide down one place and no longer match its index or the positions in the failures.
        if (failed.at(i)) out.values.push_placeholder();
        else if (Target == Id::TransitionValueIndex) out.values.push(value_index(Value(masks[i] != 0)));
        else out.values.push(boolean_index(masks[i] != 0));
      }
    }
    out.failures.swap(in.failures);
    out.index.swap(in.index);
  }
};

// Chooses the kernel by target and input lane: ToMaskKernel for the Mask target, FromMaskKernel
// for a mask input, and the value map with TransitionRule for the rest.
template <Id Target>
EvalResult bind_transition(const EvalContext& c, const OperationPayload& payload, DynLane input,
                           const EvaluatedOperands& o) {
  using L = LaneKind;
  // Read before input is moved into a bind call.
  const L kind = input.kind();
  if constexpr (Target == Id::TransitionMask) {
    return bind_binary<ToMaskKernel, L::IndexedValue, L::IndexedMask, L::BareValue, L::BareMask, false>(
        std::move(input), ToMaskKernel{&c.graph});
  } else {
    if (kind == L::IndexedMask || kind == L::BareMask)
      return bind_binary<FromMaskKernel<Target>, L::IndexedMask, L::IndexedValue, L::BareMask, L::BareValue, false>(
          std::move(input), FromMaskKernel<Target>{});
    return bind_value_map<TransitionRule<Target>>(c, payload, std::move(input), o);
  }
}

}  // namespace

// Both slots of a target hold the same function. An id that is not a transition gets an empty
// pair.
std::array<ApplyFn, 2> transition_apply(OperationId id) {
  switch (id) {
// Each line expands to a case that instantiates bind_transition for its target, so a new target
// needs a line here as well as a name in target_name.
#define RZ_TRANSITION(X) \
  case Id::X:            \
    return {&bind_transition<Id::X>, &bind_transition<Id::X>};
    RZ_TRANSITION(TransitionScalar)
    RZ_TRANSITION(TransitionValueIndex)
    RZ_TRANSITION(TransitionMask)
    RZ_TRANSITION(TransitionBoolIndex)
    RZ_TRANSITION(TransitionPositionalIndex)
    RZ_TRANSITION(TransitionNodeIndex)
    RZ_TRANSITION(TransitionGroupIndex)
    RZ_TRANSITION(TransitionAttributeNameIndex)
    RZ_TRANSITION(TransitionAttributeName)
    RZ_TRANSITION(TransitionFailureKindIndex)
    RZ_TRANSITION(TransitionFailureKind)
#undef RZ_TRANSITION
    default:
      return {};
  }
}

}  // namespace rozodudo::query
