#pragma once
// The builtin phases and rules of the default optimizer: seven phases in a
// chain, and two rule families: double negations collapse in Simplify, takes
// move below element operations in Limit.
#include "query/expressions/node.hpp"
#include "query/operations/operation.hpp"

namespace rozodudo::query {

struct OptimizerBuilder;

// Variant bits of the node types that only the optimizer builds: operations
// over lanes whose index is statically of one entity kind (bare lanes carry
// no index, so only the typed bit). Such a node evaluates and prints like the
// captured one of the same operation, but is a type of its own.
inline constexpr std::uint8_t kTypedBit = 0x80;
inline constexpr std::uint8_t kTypedNodeIndex = kTypedBit | 0x10;
inline constexpr std::uint8_t kTypedEdgeIndex = kTypedBit | 0x20;

// The slot type of an expression over lanes typed by `typed` (0: captured):
// bare lanes share the captured slot; indexed ones have a slot per index kind.
TypeId128 typed_slot(std::uint8_t typed, LaneKind kind, Arity arity);

// The key of an operation node; typed by `variant`.
constexpr NodeTypeKey operation_key(OperationId id, LaneKind lane, Arity arity, std::uint8_t variant = 0,
                                    NodeFamily family = NodeFamily::OperationContext) {
  return NodeTypeKey{family, static_cast<std::uint16_t>(id), variant, lane, arity};
}

// The family names and identities every builtin rule record carries.
inline constexpr const char* kEliminateDoubleNegation = "vozerevu_viver::optimizer::builtins::EliminateDoubleNegation";
inline constexpr const char* kPushDownTake = "vozerevu_viver::optimizer::builtins::PushDownTake";
TypeId128 eliminate_double_negation_family();
TypeId128 push_down_take_family();

// not(not(x)) to x, both negations of node type `negation`.
RewriteOutcome eliminate_double_negation(NodeRef node, NodeTypeKey negation);
// take(op(x)) to op(take(x)): `take` over `operation` over x becomes
// `operation` over `pushed` (a take over x's lanes) over x, same count.
RewriteOutcome push_down_take(NodeRef node, NodeTypeKey take, NodeTypeKey operation, NodeTypeKey pushed);

// The seven phases and rules 1 to 11; then rules 12 to 34.
void register_builtins(OptimizerBuilder& builder);
void builtin_rules(OptimizerBuilder& builder);

}  // namespace rozodudo::query
