#pragma once
// The binary value kernels over dynamic values: ValueAdd, ValueSubtract,
// ValueMultiply, ValueDivide, ValueModulo and ValuePower. Each dispatches on the
// roles (and index domains) of its operands and hands the payloads to a scalar
// or identifier core, the record's value arithmetic, or position arithmetic
// modulo 2^64. A pair the registry never admits stops the call.
#include <string_view>

#include "core/result.hpp"
#include "query/capabilities/scalar_cores.hpp"
#include "query/dynamic/value.hpp"

namespace rozodudo::query {

using DynValueOrFailure = Result<DynValue, FailureRef>;

// ValueAdd .. ValuePower by `op`; failures carry `operation`.
DynValueOrFailure binary_value_kernel(BinaryOp op, DynValue left, DynValue right, std::string_view operation);

// ValueAbsolute .. ValueSquareRoot by `op`: scalars and value indices through
// the scalar core; integer names and node or name indices take absolute value,
// negation and sign. Failures carry `operation`.
DynValueOrFailure unary_value_kernel(UnaryOp op, DynValue value, std::string_view operation);

// Positions wrap modulo 2^64; the remainder by 0 fails, the power reads the low
// 32 bits of the exponent.
Result<std::uint64_t, FailureRef> position_arithmetic(BinaryOp op, std::uint64_t a, std::uint64_t b,
                                                      std::string_view operation);

// Owned payloads as dynamic values (texts owned by the value).
DynValue dyn_scalar(Value value);
DynValue dyn_attribute(Identifier name);
IdentifierRef owned_identifier_ref(Identifier id);
ValueRef owned_value_ref(Value value);

}  // namespace rozodudo::query
