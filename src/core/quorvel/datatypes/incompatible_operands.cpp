/*
 * Builds the messages for operands that an arithmetic operation cannot combine. Both error types
 * go through one template, which takes the wording from a table and prints the operands with the
 * display function it is given.
 */
#include "core/quorvel/datatypes/incompatible_operands.hpp"

namespace rozodudo {
namespace {

// Add and Subtract name the right operand first, the others the left.
template <class Operand, class Display>
void write_message(ArithmeticOperation operation, const Operand& left, const Operand& right,
                   Display display, std::string& out) {
  struct Pattern {
    const char* head;
    const char* middle;
    bool right_first;
  };
  // Indexed by the operation's numeric value, so the rows must stay in enum order, and a new
  // operation needs a row here and a name in kNames. The backticks around both operands are split
  // between head, middle and the final push_back.
  static constexpr Pattern kPatterns[] = {
      {"Cannot add `", "` to `", true},
      {"Cannot subtract `", "` from `", true},
      {"Cannot multiply `", "` with `", false},
      {"Cannot divide `", "` by `", false},
      {"Cannot raise `", "` to the power of `", false},
      {"Cannot take `", "` modulo `", false},
  };
  const Pattern& pattern = kPatterns[static_cast<size_t>(operation)];
  out += pattern.head;
  // Subtract with left 1 and right 2 gives "Cannot subtract `2` from `1`".
  display(pattern.right_first ? right : left, out);
  out += pattern.middle;
  display(pattern.right_first ? left : right, out);
  out.push_back('`');
}

}  // namespace

const char* arithmetic_operation_name(ArithmeticOperation operation) {
  static constexpr const char* kNames[] = {"Add", "Subtract", "Multiply", "Divide", "Power", "Modulo"};
  return kNames[static_cast<size_t>(operation)];
}

void incompatible_operands_message(const IncompatibleValueOperands& error, std::string& out) {
  // The lambda selects one overload, because an overloaded name alone cannot be deduced as a
  // template argument.
  write_message(error.operation, error.left, error.right,
                [](const Value& v, std::string& o) { value_display(v, o); }, out);
}

void incompatible_operands_message(const IncompatibleIdentifierOperands& error, std::string& out) {
  write_message(error.operation, error.left, error.right,
                [](const Identifier& id, std::string& o) { identifier_display(id, o); }, out);
}

std::string incompatible_operands_message(const IncompatibleValueOperands& error) {
  std::string out;
  incompatible_operands_message(error, out);
  return out;
}

std::string incompatible_operands_message(const IncompatibleIdentifierOperands& error) {
  std::string out;
  incompatible_operands_message(error, out);
  return out;
}

}  // namespace rozodudo
