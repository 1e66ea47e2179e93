/*
 * Joins the failure structs into QuorvelError through ErrorOf and numbers them with
 * QuorvelErrorKind. A plain struct brings a message template and its fields; the three failure
 * variants with a cause hold a shared ErrorCause, and the three nested ones wrap a complete error
 * of another type and pass the writing on to it. The position of a struct in the Variants list is
 * its kind, so the list and the enum have to change together. A caller reads kind() to tell
 * failures apart and underlying() to reach what is wrapped.
 */
#pragma once
// The one error type of the record: every fallible record operation returns its
// result or a QuorvelError. Each variant has a fixed message; the discriminant
// (kind) chooses the Python exception class.
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/quorvel/errors/conversion_error.hpp"
#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/incompatible_operands.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/errors/error_text.hpp"
#include "core/quorvel/errors/file_error.hpp"
#include "core/quorvel/errors/schema_error.hpp"

namespace rozodudo {

// The cause of a plugin, writer or query failure: a Python exception or a query
// failure, held by the layer that knows it. The Python layer walks the chain
// (`source`) to raise a wrapped exception again unchanged.
class ErrorCause {
 public:
  // Lets a derived cause be destroyed through a pointer to this base.
  virtual ~ErrorCause() = default;
  // Supplies the part after the fixed text, such as what follows "Query failed: ". It is returned
  // by value, so the text does not depend on the cause staying alive.
  virtual std::string message() const = 0;
  // Null ends the chain and is the default, so only a cause that wraps another one overrides this.
  // A walk along the chain tests each step for null.
  virtual std::shared_ptr<const ErrorCause> source() const { return nullptr; }
};
using SharedErrorCause = std::shared_ptr<const ErrorCause>;

// An empty pointer is accepted here and writes nothing.
void write_piece(std::string& out, const SharedErrorCause& cause);
// An empty pointer is written as None, without quotes; otherwise the message is written quoted and
// escaped.
void write_piece_debug(std::string& out, const SharedErrorCause& cause);

// The arithmetic operand errors keep their texts beside their operations.
void write_variant_message(std::string& out, const IncompatibleValueOperands& error);
void write_variant_message(std::string& out, const IncompatibleIdentifierOperands& error);
// The debug form gives the variant name, then the operation and both operands in braces.
void write_variant_debug(std::string& out, const IncompatibleValueOperands& error);
void write_variant_debug(std::string& out, const IncompatibleIdentifierOperands& error);

namespace quorvel_error {

// The basic shape: one field for one placeholder. There is no text_args(), because the fields
// already match the message in number and order.
struct NodeNotFound {
  static constexpr std::string_view variant_name = "NodeNotFound";
  static constexpr std::string_view text = "Cannot find node with index `{}`";
  static constexpr std::array<std::string_view, 1> field_names{"node_index"};
  NodeIndex node_index;
  // Returns references into this struct, so the tuple is valid only as long as the error it came
  // from.
  auto fields() const { return std::tie(node_index); }
};
struct NodesNotFound {
  static constexpr std::string_view variant_name = "NodesNotFound";
  // The placeholder has no backticks around it, unlike the one for a single index, because the
  // list is passed as Ticked.
  static constexpr std::string_view text = "Cannot find nodes with indices {}";
  static constexpr std::array<std::string_view, 1> field_names{"node_indices"};
  std::vector<NodeIndex> node_indices;
  auto fields() const { return std::tie(node_indices); }
  // std::tie cannot bind the temporary wrapper, so the tuple holds it by value.
  auto text_args() const { return std::tuple(Ticked<NodeIndex>{node_indices}); }
};
struct EdgeNotFound {
  static constexpr std::string_view variant_name = "EdgeNotFound";
  static constexpr std::string_view text = "Cannot find edge with index `{}`";
  static constexpr std::array<std::string_view, 1> field_names{"edge_index"};
  EdgeIndex edge_index;
  auto fields() const { return std::tie(edge_index); }
};
struct EdgesNotFound {
  static constexpr std::string_view variant_name = "EdgesNotFound";
  static constexpr std::string_view text = "Cannot find edges with indices {}";
  static constexpr std::array<std::string_view, 1> field_names{"edge_indices"};
  std::vector<EdgeIndex> edge_indices;
  // Gives the plain vector; the wrapper is used for the message alone.
  auto fields() const { return std::tie(edge_indices); }
  auto text_args() const { return std::tuple(Ticked<EdgeIndex>{edge_indices}); }
};
struct NodeAlreadyExists {
  static constexpr std::string_view variant_name = "NodeAlreadyExists";
  static constexpr std::string_view text = "Node with index `{}` already exists";
  static constexpr std::array<std::string_view, 1> field_names{"node_index"};
  NodeIndex node_index;
  auto fields() const { return std::tie(node_index); }
};
// Carries no data. Its text has no placeholder, so there is nothing for field_names or fields() to
// list.
struct AddressSpaceExhausted {
  static constexpr std::string_view variant_name = "AddressSpaceExhausted";
  static constexpr std::string_view text = "Address space is exhausted";
};
struct GroupNotFound {
  static constexpr std::string_view variant_name = "GroupNotFound";
  static constexpr std::string_view text = "Cannot find group with index `{}`";
  static constexpr std::array<std::string_view, 1> field_names{"group_index"};
  GroupIndex group_index;
  auto fields() const { return std::tie(group_index); }
};
struct GroupsNotFound {
  static constexpr std::string_view variant_name = "GroupsNotFound";
  static constexpr std::string_view text = "Cannot find groups with indices {}";
  static constexpr std::array<std::string_view, 1> field_names{"group_indices"};
  std::vector<GroupIndex> group_indices;
  auto fields() const { return std::tie(group_indices); }
  // Needed for the same reason as in NodesNotFound: the message takes the wrapped list, while
  // fields() stays with the vector.
  auto text_args() const { return std::tuple(Ticked<GroupIndex>{group_indices}); }
};
struct GroupAlreadyExists {
  static constexpr std::string_view variant_name = "GroupAlreadyExists";
  static constexpr std::string_view text = "Group with index `{}` already exists";
  static constexpr std::array<std::string_view, 1> field_names{"group_index"};
  GroupIndex group_index;
  auto fields() const { return std::tie(group_index); }
};
// This struct and the next two have no members, so the kind and the fixed text are all that a
// caller learns from them.
struct NoNodeSelected {
  static constexpr std::string_view variant_name = "NoNodeSelected";
  static constexpr std::string_view text = "No node selected";
};
struct NoEdgeSelected {
  static constexpr std::string_view variant_name = "NoEdgeSelected";
  static constexpr std::string_view text = "No edge selected";
};
struct NoGroupSelected {
  static constexpr std::string_view variant_name = "NoGroupSelected";
  static constexpr std::string_view text = "No group selected";
};
struct NodeAlreadyInGroup {
  static constexpr std::string_view variant_name = "NodeAlreadyInGroup";
  static constexpr std::string_view text = "Node with index `{}` already in group `{}`";
  static constexpr std::array<std::string_view, 2> field_names{"node_index", "group_index"};
  NodeIndex node_index;
  GroupIndex group_index;
  // The order inside std::tie decides which index fills which placeholder: node first, then group,
  // as in the text and in field_names. Swapping them would still compile if both types can be
  // written.
  auto fields() const { return std::tie(node_index, group_index); }
};
struct EdgeAlreadyInGroup {
  static constexpr std::string_view variant_name = "EdgeAlreadyInGroup";
  static constexpr std::string_view text = "Edge with index `{}` already in group `{}`";
  static constexpr std::array<std::string_view, 2> field_names{"edge_index", "group_index"};
  EdgeIndex edge_index;
  GroupIndex group_index;
  // Edge first, then group, in step with the text; the two "not in group" errors below keep the
  // same order.
  auto fields() const { return std::tie(edge_index, group_index); }
};
struct NodeNotInGroup {
  static constexpr std::string_view variant_name = "NodeNotInGroup";
  static constexpr std::string_view text = "Node with index `{}` not in group `{}`";
  static constexpr std::array<std::string_view, 2> field_names{"node_index", "group_index"};
  NodeIndex node_index;
  GroupIndex group_index;
  auto fields() const { return std::tie(node_index, group_index); }
};
struct EdgeNotInGroup {
  static constexpr std::string_view variant_name = "EdgeNotInGroup";
  static constexpr std::string_view text = "Edge with index `{}` not in group `{}`";
  static constexpr std::array<std::string_view, 2> field_names{"edge_index", "group_index"};
  EdgeIndex edge_index;
  GroupIndex group_index;
  auto fields() const { return std::tie(edge_index, group_index); }
};
struct NodeAttributeNotFound {
  static constexpr std::string_view variant_name = "NodeAttributeNotFound";
  static constexpr std::string_view text = "Attribute `{}` does not exist on node `{}`";
  static constexpr std::array<std::string_view, 2> field_names{"node_index", "attribute_name"};
  NodeIndex node_index;
  AttributeName attribute_name;
  auto fields() const { return std::tie(node_index, attribute_name); }
  // The message names the attribute first, while fields() starts with the node. Without this swap
  // the node index would be printed as the attribute and the attribute name as the node.
  auto text_args() const { return std::tie(attribute_name, node_index); }
};
struct EdgeAttributeNotFound {
  static constexpr std::string_view variant_name = "EdgeAttributeNotFound";
  static constexpr std::string_view text = "Attribute `{}` does not exist on edge `{}`";
  static constexpr std::array<std::string_view, 2> field_names{"edge_index", "attribute_name"};
  EdgeIndex edge_index;
  AttributeName attribute_name;
  auto fields() const { return std::tie(edge_index, attribute_name); }
  // Swapped for the same reason as in NodeAttributeNotFound.
  auto text_args() const { return std::tie(attribute_name, edge_index); }
};
struct NodeAttributeConflict {
  static constexpr std::string_view variant_name = "NodeAttributeConflict";
  static constexpr std::string_view text = "Attribute `{}` on node `{}` conflicts between `{}` and `{}`";
  static constexpr std::array<std::string_view, 4> field_names{"node_index", "attribute_name", "self_value",
                                                               "other_value"};
  NodeIndex node_index;
  AttributeName attribute_name;
  // A Value owns its text, so the error can outlive the attributes it was built from.
  Value self_value;
  Value other_value;
  auto fields() const { return std::tie(node_index, attribute_name, self_value, other_value); }
  // Only the first two places differ from fields(): attribute, node, then the two conflicting
  // values in their stored order.
  auto text_args() const { return std::tie(attribute_name, node_index, self_value, other_value); }
};
// 19 and 20 are IncompatibleValueOperands and IncompatibleIdentifierOperands.
struct InvalidTimestamp {
  static constexpr std::string_view variant_name = "InvalidTimestamp";
  // The number itself is not reported here, unlike in the conversion error TimestampOutOfRange,
  // which stores it.
  static constexpr std::string_view text = "Invalid timestamp";
};
struct PluginNotFound {
  static constexpr std::string_view variant_name = "PluginNotFound";
  static constexpr std::string_view text = "Plugin with name `{}` does not exist";
  static constexpr std::array<std::string_view, 1> field_names{"name"};
  PluginName name;
  auto fields() const { return std::tie(name); }
};
struct PluginAlreadyExists {
  static constexpr std::string_view variant_name = "PluginAlreadyExists";
  static constexpr std::string_view text = "Plugin with name `{}` already exists";
  static constexpr std::array<std::string_view, 1> field_names{"name"};
  PluginName name;
  auto fields() const { return std::tie(name); }
};
// Copies of this error share one cause through the pointer. WriterFailure and QueryFailure have
// the same shape, and only the type, and with it the kind, tells the three apart.
struct PluginFailure {
  static constexpr std::string_view variant_name = "PluginFailure";
  static constexpr std::string_view text = "Plugin failed: {}";
  static constexpr std::array<std::string_view, 1> field_names{"cause"};
  // QuorvelError::underlying() looks for a member with this name. If it were renamed along with
  // fields(), the code would still compile, but the cause would no longer be found.
  SharedErrorCause cause;
  auto fields() const { return std::tie(cause); }
};
struct WriterFailure {
  static constexpr std::string_view variant_name = "WriterFailure";
  static constexpr std::string_view text = "Writer failed: {}";
  static constexpr std::array<std::string_view, 1> field_names{"cause"};
  SharedErrorCause cause;
  auto fields() const { return std::tie(cause); }
};
// A query failure can itself be the source of another cause, in which case the chain continues
// through ErrorCause::source().
struct QueryFailure {
  static constexpr std::string_view variant_name = "QueryFailure";
  static constexpr std::string_view text = "Query failed: {}";
  static constexpr std::array<std::string_view, 1> field_names{"cause"};
  SharedErrorCause cause;
  auto fields() const { return std::tie(cause); }
};

// A nested error shows exactly its own message; its debug form is the variant
// name around the nested debug form.
struct NestedTag {};
// The base is not a template, so a single derived_from<NestedTag> test recognises every wrapper
// without naming its E.
template <class E>
struct Nested : NestedTag {
  E error;
  // Has to be asked for, because the constructor below suppresses the implicit default
  // constructor.
  Nested() = default;
  // Not explicit, so a nested error converts to its wrapper, and the derived structs inherit this.
  // The argument is taken by value and moved, which avoids a second copy.
  Nested(E nested) : error(std::move(nested)) {}
};
// Has no text, field_names or fields(), and neither do the next two; their output comes from the
// write_variant templates below.
struct Schema : Nested<SchemaError> {
  static constexpr std::string_view variant_name = "Schema";
  using Nested::Nested;
};
struct Conversion : Nested<ConversionError> {
  static constexpr std::string_view variant_name = "Conversion";
  using Nested::Nested;
};
struct Io : Nested<FileError> {
  static constexpr std::string_view variant_name = "Io";
  using Nested::Nested;
};

// These templates stand in the same namespace as the wrappers, so an unqualified call finds them
// through its argument. The constraint keeps them away from the structs that have a text of their
// own.
template <class N>
  requires std::derived_from<N, NestedTag>
void write_variant_message(std::string& out, const N& nested) {
  // No prefix is added, so the message alone does not show that the error was wrapped; kind()
  // does.
  nested.error.write_message(out);
}
template <class N>
  requires std::derived_from<N, NestedTag>
void write_variant_debug(std::string& out, const N& nested) {
  // A wrapped conversion error, for example, becomes Conversion( followed by its own debug form
  // and a closing bracket.
  out += N::variant_name;
  out += '(';
  nested.error.write_debug(out);
  out += ')';
}

}  // namespace quorvel_error

// The numbers run from 0 without gaps and follow the Variants list, since kind() is a cast of the
// position. A new variant at the end needs the next number here, an entry in the list, and a
// further assertion and a higher count in error.cpp. Inserting one in the middle would renumber
// all that follow.
enum class QuorvelErrorKind : uint8_t {
  NodeNotFound = 0,
  NodesNotFound = 1,
  EdgeNotFound = 2,
  EdgesNotFound = 3,
  NodeAlreadyExists = 4,
  AddressSpaceExhausted = 5,
  GroupNotFound = 6,
  GroupsNotFound = 7,
  GroupAlreadyExists = 8,
  NoNodeSelected = 9,
  NoEdgeSelected = 10,
  NoGroupSelected = 11,
  NodeAlreadyInGroup = 12,
  EdgeAlreadyInGroup = 13,
  NodeNotInGroup = 14,
  EdgeNotInGroup = 15,
  NodeAttributeNotFound = 16,
  EdgeAttributeNotFound = 17,
  NodeAttributeConflict = 18,
  IncompatibleValueOperands = 19,
  IncompatibleIdentifierOperands = 20,
  InvalidTimestamp = 21,
  PluginNotFound = 22,
  PluginAlreadyExists = 23,
  PluginFailure = 24,
  WriterFailure = 25,
  QueryFailure = 26,
  // From here on the variants are wrappers, for which underlying() returns a pointer to the nested
  // error.
  Schema = 27,
  Conversion = 28,
  Io = 29,
};

// What a record error wraps: the cause of a plugin, writer or query failure, or
// the nested error of a schema, conversion or file error; nothing otherwise.
using UnderlyingError =
    std::variant<std::monostate, const ErrorCause*, const SchemaError*, const ConversionError*, const FileError*>;

namespace quorvel_error {
using Variants =
    ErrorOf<NodeNotFound, NodesNotFound, EdgeNotFound, EdgesNotFound, NodeAlreadyExists, AddressSpaceExhausted,
            GroupNotFound, GroupsNotFound, GroupAlreadyExists, NoNodeSelected, NoEdgeSelected, NoGroupSelected,
            NodeAlreadyInGroup, EdgeAlreadyInGroup, NodeNotInGroup, EdgeNotInGroup, NodeAttributeNotFound,
            EdgeAttributeNotFound, NodeAttributeConflict, IncompatibleValueOperands,
            IncompatibleIdentifierOperands, InvalidTimestamp, PluginNotFound, PluginAlreadyExists,
            PluginFailure, WriterFailure, QueryFailure, Schema, Conversion, Io>;
}  // namespace quorvel_error

// Variants in discriminant order. Built from any variant struct, and straight
// from a SchemaError, ConversionError or FileError.
class QuorvelError : public quorvel_error::Variants {
 public:
  using quorvel_error::Variants::Variants;

  // The cast holds because error.cpp asserts every pairing: a QueryFailure stands at position 26
  // of the list and so gives the enumerator 26.
  QuorvelErrorKind kind() const { return static_cast<QuorvelErrorKind>(discriminant()); }
  // Borrows from this error, so the result must not be kept beyond it. A NodeNotFound, which wraps
  // nothing, gives monostate.
  UnderlyingError underlying() const;
};

}  // namespace rozodudo
