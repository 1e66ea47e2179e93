#pragma once
// The operand errors of value and identifier arithmetic. The record error wraps
// them; their message texts live here, once.
#include <cstdint>
#include <string>

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo {

enum class ArithmeticOperation : uint8_t {
  Add = 0,
  Subtract = 1,
  Multiply = 2,
  Divide = 3,
  Power = 4,
  Modulo = 5,
};

const char* arithmetic_operation_name(ArithmeticOperation operation);

struct IncompatibleValueOperands {
  ArithmeticOperation operation;
  Value left;
  Value right;
};

struct IncompatibleIdentifierOperands {
  ArithmeticOperation operation;
  Identifier left;
  Identifier right;
};

// "Cannot add `{right}` to `{left}`", "Cannot multiply `{left}` with `{right}`", ...
void incompatible_operands_message(const IncompatibleValueOperands& error, std::string& out);
void incompatible_operands_message(const IncompatibleIdentifierOperands& error, std::string& out);
std::string incompatible_operands_message(const IncompatibleValueOperands& error);
std::string incompatible_operands_message(const IncompatibleIdentifierOperands& error);

}  // namespace rozodudo
