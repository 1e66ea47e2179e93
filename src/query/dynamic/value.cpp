#include "query/dynamic/value.hpp"

#include "core/fault.hpp"
#include "query/error/causes.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

std::string_view dyn_value_role_word(ValueRole role, IndexDomain domain) {
  switch (role) {
    case ValueRole::Scalar:
      return "scalar";
    case ValueRole::Attribute:
      return "attribute";
    case ValueRole::Index:
      return index_domain_word(domain);
    case ValueRole::EntityReference:
      if (domain == IndexDomain::Node) return "node entity reference";
      if (domain == IndexDomain::Edge) return "edge entity reference";
      fault("registry admitted an entity reference over a non-entity index domain");
    case ValueRole::Failure:
      return "failure";
    case ValueRole::FailureKind:
      return "failure kind";
  }
  return "scalar";
}

std::string_view dyn_value_role_word(const DynValue& value) {
  switch (value.role()) {
    case ValueRole::Index:
      return dyn_value_role_word(value.role(), value.as_index().domain);
    case ValueRole::EntityReference:
      return dyn_value_role_word(value.role(), value.as_entity().index.domain());
    default:
      return dyn_value_role_word(value.role(), IndexDomain::Positional);
  }
}

DynEntityReference dyn_entity_reference_of(const EntityRef& ref) {
  switch (ref.index.domain()) {
    case IndexDomain::Node:
      return {EntityKind::Node, key_into_owned(node_key_at(*ref.graph, ref.index.address()))};
    case IndexDomain::Edge:
      return {EntityKind::Edge, edge_index_at(*ref.graph, ref.index.address())};
    case IndexDomain::Group:
      return {EntityKind::Group, key_into_owned(group_index_at(*ref.graph, ref.index.address()))};
    default:
      fault(std::string("registry admitted an entity reference over dynamic index domain ") +
            std::string(index_domain_word(ref.index.domain())));
  }
}

DynValueOwned dyn_value_to_owned(const DynValue& value) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return DynValueOwned::scalar(value_ref_to_owned(value.as_scalar()));
    case ValueRole::Attribute:
      return DynValueOwned::attribute(key_into_owned(value.as_attribute()));
    case ValueRole::Index:
      return DynValueOwned::index(clone_dyn_index_owned(value.as_index()));
    case ValueRole::EntityReference:
      return DynValueOwned::entity(dyn_entity_reference_of(value.as_entity()));
    case ValueRole::Failure:
      return DynValueOwned::failure(value.as_failure());
    case ValueRole::FailureKind:
      return DynValueOwned::failure_kind(value.as_failure_kind());
  }
  fault("registry admitted an unknown dynamic value role");
}

Result<DynValue, FailureRef> locate_argument_value(const DynValueOwned& value, const GraphState& graph,
                                                   std::string_view operation) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return DynValue::scalar(value_view(value.as_scalar()));
    case ValueRole::Attribute:
      return DynValue::attribute(IdentifierRef::borrowed(value.as_attribute()));
    case ValueRole::Index:
      return DynValue::index(view_dyn_index_owned(value.as_index()));
    case ValueRole::EntityReference: {
      const DynEntityReference& ref = value.as_entity();
      switch (ref.kind) {
        case EntityKind::Node: {
          const auto& id = std::get<Identifier>(ref.index);
          if (auto address = find_node_address(graph, IdentifierRef::borrowed(id)))
            return DynValue::entity(EntityRef{DynIndex::node(*address), &graph});
          return Err{new_failure<UnresolvedIndexCause>(
              operation, DynIndexOwned{IndexDomain::Node, DynIndexOwned::Payload(std::in_place_index<1>, id)})};
        }
        case EntityKind::Edge: {
          const auto& edge = std::get<EdgeIndex>(ref.index);
          if (auto address = edge_address_of(graph, edge))
            return DynValue::entity(EntityRef{DynIndex::edge(address->value), &graph});
          return Err{new_failure<UnresolvedIndexCause>(operation, DynIndexOwned{IndexDomain::Edge, edge})};
        }
        case EntityKind::Group: {
          const auto& id = std::get<Identifier>(ref.index);
          if (auto address = find_group(graph.groups, id))
            return DynValue::entity(EntityRef{DynIndex::group(address->value), &graph});
          return Err{new_failure<UnresolvedIndexCause>(
              operation, DynIndexOwned{IndexDomain::Group, DynIndexOwned::Payload(std::in_place_index<1>, id)})};
        }
      }
      break;
    }
    case ValueRole::Failure:
      return DynValue::failure(value.as_failure());
    case ValueRole::FailureKind:
      return DynValue::failure_kind(value.as_failure_kind());
  }
  fault("registry admitted an unknown dynamic value role");
}

bool dyn_value_owned_eq(const DynValueOwned& a, const DynValueOwned& b) {
  if (a.role() != b.role()) return false;
  switch (a.role()) {
    case ValueRole::Scalar:
      return value_eq(a.as_scalar(), b.as_scalar());
    case ValueRole::Attribute:
      return a.as_attribute() == b.as_attribute();
    case ValueRole::Index:
      return a.as_index() == b.as_index();
    case ValueRole::EntityReference: {
      const auto& x = a.as_entity();
      const auto& y = b.as_entity();
      return x.kind == y.kind && x.index == y.index;
    }
    case ValueRole::FailureKind:
      return a.as_failure_kind() == b.as_failure_kind();
    case ValueRole::Failure:
      fault("registry admitted equality for a dynamic failure-value lane");
  }
  return false;
}

namespace {

void display_entity(const DynEntityReference& ref, std::string& out) {
  if (const auto* edge = std::get_if<EdgeIndex>(&ref.index)) {
    edge_index_display(*edge, out);
  } else {
    identifier_display(std::get<Identifier>(ref.index), out);
  }
}

}  // namespace

void dyn_value_display(const DynValueOwned& value, std::string& out) {
  switch (value.role()) {
    case ValueRole::Scalar:
      value_display(value.as_scalar(), out);
      return;
    case ValueRole::Attribute:
      identifier_display(value.as_attribute(), out);
      return;
    case ValueRole::Index:
      display_dyn_index(value.as_index(), out);
      return;
    case ValueRole::EntityReference:
      display_entity(value.as_entity(), out);
      return;
    case ValueRole::Failure:
      value.as_failure()->write_text(out);
      return;
    case ValueRole::FailureKind:
      out += value.as_failure_kind().name;
      return;
  }
}

void dyn_value_display(const DynValue& value, std::string& out) {
  switch (value.role()) {
    case ValueRole::Scalar:
      value_display(value.as_scalar(), out);
      return;
    case ValueRole::Attribute:
      identifier_display(value.as_attribute(), out);
      return;
    case ValueRole::Index:
      display_dyn_index(value.as_index(), out);
      return;
    case ValueRole::EntityReference:
      display_entity(dyn_entity_reference_of(value.as_entity()), out);
      return;
    case ValueRole::Failure:
      value.as_failure()->write_text(out);
      return;
    case ValueRole::FailureKind:
      out += value.as_failure_kind().name;
      return;
  }
}

std::string dyn_value_debug(const DynValueOwned& value) {
  static constexpr std::string_view kRoles[] = {"Scalar", "Attribute", "Index", "EntityReference", "Failure",
                                                "FailureKind"};
  std::string out(kRoles[static_cast<int>(value.role())]);
  out += '(';
  switch (value.role()) {
    case ValueRole::Scalar:
      out += value_debug(value.as_scalar());
      break;
    case ValueRole::Attribute:
      out += identifier_debug(value.as_attribute());
      break;
    case ValueRole::Index:
      debug_dyn_index(value.as_index(), out);
      break;
    case ValueRole::EntityReference: {
      const auto& ref = value.as_entity();
      static constexpr std::string_view kKinds[] = {"Node", "Edge", "Group"};
      out += "DynEntityReference(";
      out += kKinds[static_cast<int>(ref.kind)];
      out += '(';
      if (const auto* edge = std::get_if<EdgeIndex>(&ref.index)) out += edge_index_debug(*edge);
      else out += identifier_debug(std::get<Identifier>(ref.index));
      out += "))";
      break;
    }
    case ValueRole::Failure:
      value.as_failure()->write_text(out);
      break;
    case ValueRole::FailureKind:
      out += value.as_failure_kind().name;
      break;
  }
  out += ')';
  return out;
}

void write_piece(std::string& out, const DynValueOwned& value) { dyn_value_display(value, out); }
void write_piece(std::string& out, const DynIndexOwned& index) { display_dyn_index(index, out); }

}  // namespace rozodudo::query
