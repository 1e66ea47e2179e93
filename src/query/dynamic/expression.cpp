/*
 * Builds dynamic expression handles, each joining an executable expression to the descriptor of
 * the lane it yields. The root builders choose an index domain and a root node for an entity kind,
 * then go through the same pairing step as any other handle. That step compares both halves before
 * joining them, so a handle it returns has passed those checks.
 */
#include "query/dynamic/expression.hpp"

#include "core/fault.hpp"
#include "query/expressions/entity_root.hpp"

namespace rozodudo::query {

// Looks at the innermost lane, so a grouped lane is classified by what its groups hold. Mask is
// tested before the unit role. A bare unit has no kind of its own and comes out as BareValue,
// which pair_dynamic_handle refuses.
LaneKind lane_kind_of(const LaneDescriptor& lane) {
  const ShapeDescriptor& shape = lane.innermost().shape();
  const bool mask = shape.value.domain.identifier == domain(Domain::Mask).identifier;
  if (shape.indexed) {
    if (mask) return LaneKind::IndexedMask;
    return shape.value.role == RoleKind::Unit ? LaneKind::IndexedUnit : LaneKind::IndexedValue;
  }
  return mask ? LaneKind::BareMask : LaneKind::BareValue;
}

DynExpressionHandle pair_dynamic_handle(DynExpression expression, LaneDescriptor state) {
  ensure(expression.grouped == state.is_group(),
         "registry paired a dynamic expression handle with a different descriptor state");
  // Shape, kind and arity are compared for ungrouped expressions only; a grouped one is checked
  // for being grouped and nothing more.
  if (!expression.grouped) {
    const ShapeDescriptor& shape = state.shape();
    const ValueDescriptor& value = shape.value;
    bool fits = shape.indexed == is_indexed(expression.kind);
    switch (expression.kind) {
      case LaneKind::IndexedMask:
      case LaneKind::BareMask:
        fits = fits && value.domain == domain(Domain::Mask) && value.role == RoleKind::Value;
        break;
      case LaneKind::IndexedUnit:
        fits = fits && value.domain == domain(Domain::Unit) && value.role == RoleKind::Unit;
        break;
      case LaneKind::IndexedValue:
      case LaneKind::BareValue:
        // Compares the identifier alone, so a mask domain is refused here whatever else its
        // descriptor carries.
        fits = fits && value.domain.identifier != domain(Domain::Mask).identifier && value.role != RoleKind::Unit;
        break;
    }
    ensure(fits, "registry paired a dynamic lane handle with a different shape descriptor");
    ensure(expression.arity == state.arity(), "registry paired a dynamic lane handle with a different arity descriptor");
  }
  DynExpressionHandle handle;
  handle.state_ = std::move(state);
  handle.expression_ = std::move(expression);
  return handle;
}

namespace {

Domain index_domain_of(EntityKind kind) {
  // Any kind other than Node or Edge falls through to GroupIndex.
  return kind == EntityKind::Node ? Domain::NodeIndex : kind == EntityKind::Edge ? Domain::EdgeIndex : Domain::GroupIndex;
}

DynExpressionHandle root_expression(EntityKind kind, Domain index, NodeRef root) {
  return pair_dynamic_handle(
      DynExpression{false, LaneKind::IndexedUnit, Arity::Unordered, std::move(root)},
      LaneDescriptor::lane(ShapeDescriptor::indexed_by(IndexDescriptor::of(index), ValueDescriptor::unit()),
                           Arity::Unordered));
}

}  // namespace

DynExpressionHandle all_nodes_expression() { return all_entities_expression(EntityKind::Node); }
DynExpressionHandle all_edges_expression() { return all_entities_expression(EntityKind::Edge); }
DynExpressionHandle all_groups_expression() { return all_entities_expression(EntityKind::Group); }

DynExpressionHandle all_entities_expression(EntityKind kind) {
  return root_expression(kind, index_domain_of(kind), new_entity_root(kind));
}

// Differs from all_entities_expression only in its root node; the lane described is the same, an
// unordered indexed unit.
DynExpressionHandle selector_expression(EntityKind kind) {
  return root_expression(kind, index_domain_of(kind), new_entity_selector(kind));
}

}  // namespace rozodudo::query
