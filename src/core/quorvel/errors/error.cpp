/*
 * Pins the error kinds to the variant list at compile time and supplies the writers for causes and
 * operand errors. Both operand errors share one debug template, while a cause is written through
 * its message() and may be absent. QuorvelError::underlying() gives access to a wrapped cause or
 * nested error without the caller having to know the variant.
 */
#include "core/quorvel/errors/error.hpp"

namespace rozodudo {
namespace {

// Needs the members operation, left and right, which both operand errors have. The overload of
// write_piece_debug for the operand type decides its form, for example left: Int(1), right:
// String("a").
template <class Operands>
void write_operands_debug(std::string& out, std::string_view name, const Operands& error) {
  out += name;
  out += " { operation: ";
  out += arithmetic_operation_name(error.operation);
  out += ", left: ";
  write_piece_debug(out, error.left);
  out += ", right: ";
  write_piece_debug(out, error.right);
  out += " }";
}

// The kinds name the variants in the same order.
template <QuorvelErrorKind K, class V>
constexpr bool kind_names =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), QuorvelError::Variant>, V>;
using K = QuorvelErrorKind;
namespace e = quorvel_error;
// QuorvelError::kind() casts the variant's position, so each enumerator must equal the position of
// its struct. If two list entries were swapped, these lines would stop the build instead of
// letting one error report the other's kind.
static_assert(kind_names<K::NodeNotFound, e::NodeNotFound>);
static_assert(kind_names<K::NodesNotFound, e::NodesNotFound>);
static_assert(kind_names<K::EdgeNotFound, e::EdgeNotFound>);
static_assert(kind_names<K::EdgesNotFound, e::EdgesNotFound>);
static_assert(kind_names<K::NodeAlreadyExists, e::NodeAlreadyExists>);
static_assert(kind_names<K::AddressSpaceExhausted, e::AddressSpaceExhausted>);
static_assert(kind_names<K::GroupNotFound, e::GroupNotFound>);
static_assert(kind_names<K::GroupsNotFound, e::GroupsNotFound>);
static_assert(kind_names<K::GroupAlreadyExists, e::GroupAlreadyExists>);
static_assert(kind_names<K::NoNodeSelected, e::NoNodeSelected>);
static_assert(kind_names<K::NoEdgeSelected, e::NoEdgeSelected>);
static_assert(kind_names<K::NoGroupSelected, e::NoGroupSelected>);
static_assert(kind_names<K::NodeAlreadyInGroup, e::NodeAlreadyInGroup>);
static_assert(kind_names<K::EdgeAlreadyInGroup, e::EdgeAlreadyInGroup>);
static_assert(kind_names<K::NodeNotInGroup, e::NodeNotInGroup>);
static_assert(kind_names<K::EdgeNotInGroup, e::EdgeNotInGroup>);
static_assert(kind_names<K::NodeAttributeNotFound, e::NodeAttributeNotFound>);
static_assert(kind_names<K::EdgeAttributeNotFound, e::EdgeAttributeNotFound>);
static_assert(kind_names<K::NodeAttributeConflict, e::NodeAttributeConflict>);
static_assert(kind_names<K::IncompatibleValueOperands, IncompatibleValueOperands>);
static_assert(kind_names<K::IncompatibleIdentifierOperands, IncompatibleIdentifierOperands>);
static_assert(kind_names<K::InvalidTimestamp, e::InvalidTimestamp>);
static_assert(kind_names<K::PluginNotFound, e::PluginNotFound>);
static_assert(kind_names<K::PluginAlreadyExists, e::PluginAlreadyExists>);
static_assert(kind_names<K::PluginFailure, e::PluginFailure>);
static_assert(kind_names<K::WriterFailure, e::WriterFailure>);
static_assert(kind_names<K::QueryFailure, e::QueryFailure>);
static_assert(kind_names<K::Schema, e::Schema>);
static_assert(kind_names<K::Conversion, e::Conversion>);
static_assert(kind_names<K::Io, e::Io>);
// A variant appended without a kind would pass the lines above; the count catches it. Kinds 0 to
// 29 make 30.
static_assert(std::variant_size_v<QuorvelError::Variant> == 30);

}  // namespace

// With an empty cause nothing is added, so the message ends after its fixed part.
void write_piece(std::string& out, const SharedErrorCause& cause) {
  if (cause) out += cause->message();
}

void write_piece_debug(std::string& out, const SharedErrorCause& cause) {
  if (!cause) {
    out += "None";
    return;
  }
  // The string overload adds quotes, which tell a message that reads None from a missing cause.
  write_piece_debug(out, cause->message());
}

void write_variant_message(std::string& out, const IncompatibleValueOperands& error) {
  incompatible_operands_message(error, out);
}
void write_variant_message(std::string& out, const IncompatibleIdentifierOperands& error) {
  incompatible_operands_message(error, out);
}
void write_variant_debug(std::string& out, const IncompatibleValueOperands& error) {
  write_operands_debug(out, "IncompatibleValueOperands", error);
}
void write_variant_debug(std::string& out, const IncompatibleIdentifierOperands& error) {
  write_operands_debug(out, "IncompatibleIdentifierOperands", error);
}

// The pointers in the result do not own anything: they point into this error or at the cause it
// shares.
UnderlyingError QuorvelError::underlying() const {
  return std::visit(
      [](const auto& v) -> UnderlyingError {
        using V = std::decay_t<decltype(v)>;
        // Chosen by member, so a variant added later with a cause is covered too. An empty cause
        // gives a null ErrorCause pointer, not monostate.
        if constexpr (requires { v.cause; }) {
          return v.cause.get();
        } else if constexpr (std::derived_from<V, quorvel_error::NestedTag>) {
          // The static type of the pointer selects the alternative of UnderlyingError.
          return &v.error;
        } else {
          return std::monostate();
        }
      },
      variant());
}

}  // namespace rozodudo
