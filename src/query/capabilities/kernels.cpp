/*
 * Applies arithmetic operators to dynamic values by unwrapping the payload, running the core that
 * suits its role or index domain, and wrapping the result again under the same role and domain.
 * Binary operations settle that both operands match before any payload is read, so the later
 * switches look at the left one only. A failure returned by a core is passed on as an Err, whereas
 * a combination that has no kernel ends the call through fault. Results are rebuilt from owned
 * values, so they do not depend on the operands, which are destroyed when the kernel returns.
 */
#include "query/capabilities/kernels.hpp"

#include <optional>
#include <string>

#include "core/fault.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {
namespace {

// "registry admitted {capability} for incompatible dynamic {what} {left} and {right}"
[[noreturn]] void stop_pair(BinaryOp op, std::string_view what, std::string_view left, std::string_view right) {
  std::string text = "registry admitted ";
  text += binary_capability_name(op);
  text += " for incompatible dynamic ";
  text += what;
  text += ' ';
  text += left;
  text += " and ";
  text += right;
  fault(text);
}

[[noreturn]] void stop_roles(BinaryOp op, const DynValue& left, const DynValue& right) {
  stop_pair(op, "value roles", dyn_value_role_word(left), dyn_value_role_word(right));
}

[[noreturn]] void stop_domains(BinaryOp op, IndexDomain left, IndexDomain right) {
  stop_pair(op, "index domains", index_domain_word(left), index_domain_word(right));
}

DynValue index_of(IndexDomain domain, DynIndexView::Payload payload) {
  return DynValue::index(DynIndexView{domain, std::move(payload)});
}

// Requires `a` and `b` to be of one domain, since only the domain of `a` is switched on;
// binary_value_kernel checks this before calling. The result keeps that domain.
DynValueOrFailure index_kernel(BinaryOp op, const DynIndexView& a, const DynIndexView& b, std::string_view operation) {
  using P = DynIndexView::Payload;
  const IndexDomain domain = a.domain;
  switch (domain) {
    case IndexDomain::Positional: {
      auto result = position_arithmetic(op, a.position(), b.position(), operation);
      if (!result.ok()) return Err{std::move(result).error()};
      // The in-place number picks the payload alternative and has to agree with the domain: 0 for
      // positions, 1 for node and attribute identifiers, 3 for values.
      return index_of(domain, P(std::in_place_index<0>, result.value()));
    }
    case IndexDomain::Node:
    case IndexDomain::Attribute: {
      auto result = identifier_binary_kernel(op, a.identifier(), b.identifier(), operation);
      if (!result.ok()) return Err{std::move(result).error()};
      return index_of(domain, P(std::in_place_index<1>, owned_identifier_ref(std::move(result).value())));
    }
    case IndexDomain::Value: {
      auto result = scalar_binary_kernel(op, a.value(), b.value(), operation);
      if (!result.ok()) return Err{std::move(result).error()};
      return index_of(domain, P(std::in_place_index<3>, owned_value_ref(std::move(result).value())));
    }
    default:
      // With matching operands this is reached only by a domain that has no arithmetic, so both
      // words in the message are then the same.
      stop_domains(op, a.domain, b.domain);
  }
}

constexpr std::string_view unary_capability_name(UnaryOp op) {
  // The names are looked up by the numeric value of the operator, so their order must follow the
  // enumerators of UnaryOp. Adding or moving an enumerator without changing this list would give
  // wrong names or read past its end.
  constexpr std::string_view kNames[] = {"ValueAbsolute", "ValueCeil",   "ValueCubeRoot", "ValueExponential",
                                         "ValueFloor",    "ValueLogarithm", "ValueNegate", "ValueRound",
                                         "ValueSign",     "ValueSquareRoot"};
  return kNames[static_cast<int>(op)];
}

[[noreturn]] void stop_unary(UnaryOp op, const DynValue& value) {
  std::string text = "registry admitted ";
  text += unary_capability_name(op);
  text += " for dynamic value role ";
  text += dyn_value_role_word(value);
  fault(text);
}

// Absolute value, negation and sign of an integer identifier (wrapping); a text
// one is not numeric. Empty for the operations identifiers do not take.
template <class Form>
std::optional<IdentifierOrFailure> identifier_unary(UnaryOp op, const IdentifierRef& id, std::string_view operation) {
  // An empty result and an Err mean different things to the caller: empty ends in stop_unary,
  // while an Err is returned as an ordinary failure. `Form` only selects the failure type that
  // reports a text identifier.
  if (op != UnaryOp::Absolute && op != UnaryOp::Negate && op != UnaryOp::Sign) return std::nullopt;
  if (!id.is_int()) return IdentifierOrFailure(Err{new_failure<NonNumericValueOf<Form>>(operation, key_into_owned(id))});
  const std::int64_t i = id.as_int();
  // The difference of the two tests gives the sign: -7 yields 0 - 1 = -1, 0 yields 0 and 7 yields
  // 1.
  if (op == UnaryOp::Sign) return IdentifierOrFailure(Identifier(std::int64_t{(i > 0) - (i < 0)}));
  if (op == UnaryOp::Absolute && i >= 0) return IdentifierOrFailure(Identifier(i));
  // Serves Negate and also Absolute of a negative number: -5 becomes 5 for both. Because of the
  // wrapping, -2^63 maps to itself, so an absolute value can still be negative.
  return IdentifierOrFailure(Identifier(int_sub(0, i)));
}

}  // namespace

DynValueOrFailure unary_value_kernel(UnaryOp op, DynValue value, std::string_view operation) {
  switch (value.role()) {
    case ValueRole::Scalar: {
      auto result = scalar_unary_kernel(op, value.as_scalar(), operation);
      if (!result.ok()) return Err{std::move(result).error()};
      return dyn_scalar(std::move(result).value());
    }
    case ValueRole::Attribute: {
      auto result = identifier_unary<AttributeNameForm>(op, value.as_attribute(), operation);
      // Empty means the operation does not apply to names, such as a square root, and leads to the
      // stop at the end.
      if (!result) break;
      if (!result->ok()) return Err{std::move(*result).error()};
      return dyn_attribute(std::move(*result).value());
    }
    case ValueRole::Index: {
      const DynIndexView& index = value.as_index();
      // Stays empty for positional indices and for any other domain not handled below, so they
      // stop like an unsupported operation does.
      std::optional<IdentifierOrFailure> result;
      if (index.domain == IndexDomain::Value) {
        auto scalar = scalar_unary_kernel(op, index.value(), operation);
        if (!scalar.ok()) return Err{std::move(scalar).error()};
        // Value indices return from here directly, because their core produces a Value and not the
        // identifier that the shared ending below wraps.
        return index_of(IndexDomain::Value,
                        DynIndexView::Payload(std::in_place_index<3>, owned_value_ref(std::move(scalar).value())));
      }
      if (index.domain == IndexDomain::Node) result = identifier_unary<NodeIndexForm>(op, index.identifier(), operation);
      else if (index.domain == IndexDomain::Attribute)
        result = identifier_unary<AttributeNameForm>(op, index.identifier(), operation);
      if (!result) break;
      if (!result->ok()) return Err{std::move(*result).error()};
      return index_of(index.domain,
                      DynIndexView::Payload(std::in_place_index<1>, owned_identifier_ref(std::move(*result).value())));
    }
    default:
      break;
  }
  stop_unary(op, value);
}

ValueRef owned_value_ref(Value value) {
  switch (value.kind()) {
    case ValueKind::String:
      // The text is moved into an owned holder; a mere view of it would dangle once the parameter
      // `value` is destroyed at return.
      return ValueRef(MaybeOwnedText::owned(std::move(value.as_string())));
    case ValueKind::Int:
      return ValueRef(value.as_int());
    case ValueKind::Float:
      return ValueRef(value.as_float());
    case ValueKind::Bool:
      return ValueRef(value.as_bool());
    case ValueKind::DateTime:
      return ValueRef(value.as_datetime());
    case ValueKind::Duration:
      return ValueRef(value.as_duration());
    case ValueKind::Null:
      break;
  }
  // Null carries no payload and becomes a default-constructed ValueRef.
  return ValueRef();
}

IdentifierRef owned_identifier_ref(Identifier id) {
  if (id.is_int()) return IdentifierRef(id.as_int());
  return IdentifierRef(MaybeOwnedText::owned(std::move(id.as_string())));
}

DynValue dyn_scalar(Value value) { return DynValue::scalar(owned_value_ref(std::move(value))); }
DynValue dyn_attribute(Identifier name) { return DynValue::attribute(owned_identifier_ref(std::move(name))); }

Result<std::uint64_t, FailureRef> position_arithmetic(BinaryOp op, std::uint64_t a, std::uint64_t b,
                                                      std::string_view operation) {
  switch (op) {
    case BinaryOp::Add:
      return a + b;
    case BinaryOp::Subtract:
      // Unsigned subtraction cannot go negative: 3 - 5 gives 2^64 - 2.
      return a - b;
    case BinaryOp::Multiply:
      return a * b;
    case BinaryOp::Power:
      // The cast drops the high half of the exponent, so 2^32 + 2 raises to the power 2.
      return position_pow(a, static_cast<std::uint32_t>(b));
    case BinaryOp::Modulo:
      // Tested before the remainder is taken, since `%` by zero is undefined behaviour. Here it
      // becomes a failure the caller can handle, not a stop.
      if (b == 0) return Err{new_failure<ModuloByZeroCause>(operation)};
      return a % b;
    case BinaryOp::Divide:
      // binary_value_kernel already stops a positional division before it gets this far, so this
      // catches direct callers.
      break;
  }
  fault("registry admitted ValueDivide for positional indices");
}

DynValueOrFailure binary_value_kernel(BinaryOp op, DynValue left, DynValue right, std::string_view operation) {
  // Must come before the switch, which picks the accessor for both operands from the role of
  // `left` alone.
  if (left.role() != right.role()) stop_roles(op, left, right);
  switch (left.role()) {
    case ValueRole::Scalar: {
      auto result = scalar_binary_kernel(op, left.as_scalar(), right.as_scalar(), operation);
      if (!result.ok()) return Err{std::move(result).error()};
      return dyn_scalar(std::move(result).value());
    }
    case ValueRole::Attribute: {
      // Names have no division, even when both are integers; this reaches stop_roles with two
      // equal roles.
      if (op == BinaryOp::Divide) break;
      auto result = identifier_binary_kernel(op, left.as_attribute(), right.as_attribute(), operation);
      if (!result.ok()) return Err{std::move(result).error()};
      return dyn_attribute(std::move(result).value());
    }
    case ValueRole::Index: {
      const DynIndexView& a = left.as_index();
      const DynIndexView& b = right.as_index();
      // Division is settled before the general domain test because it accepts value indices only.
      // A node index divided by a value index therefore stops with the role message, while adding
      // the same two stops with the domain message.
      if (op == BinaryOp::Divide) {
        if (a.domain != IndexDomain::Value || b.domain != IndexDomain::Value) break;
        return index_kernel(op, a, b, operation);
      }
      if (a.domain != b.domain) stop_domains(op, a.domain, b.domain);
      return index_kernel(op, a, b, operation);
    }
    default:
      break;
  }
  stop_roles(op, left, right);
}

}  // namespace rozodudo::query
