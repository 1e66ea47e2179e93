#pragma once
// The index shapes of traversal and expansion signatures, over the registry's
// template builders: an expansion whose parent and child are each a template
// variable or a fixed domain, as a pattern for receivers and arguments and as
// an output; and a pair of two variable-bound sub-templates.
#include "query/registry/template.hpp"

namespace rozodudo::query::tpl {

// One side of an expansion: a variable id, or a domain fixed under its full name.
struct ExpansionSide {
  constexpr ExpansionSide(VarId variable) : is_variable(true), id(variable) {}
  constexpr ExpansionSide(Domain fixed) : domain(fixed) {}
  bool is_variable = false;
  VarId id = 0;
  Domain domain = Domain::Positional;
};

inline IndexTemplate expansion_side(const ExpansionSide& side) {
  return side.is_variable ? I(side.id) : index_of(side.domain);
}
inline IndexOutput out_expansion_side(const ExpansionSide& side) {
  return side.is_variable ? out_I(side.id) : out_index(IndexDescriptor::of(side.domain));
}

// expanded_index(0, Domain::NodeIndex): a parent bound to variable 0 expanded by nodes.
inline IndexTemplate expanded_index(ExpansionSide parent, ExpansionSide child) {
  return expanded(expansion_side(parent), expansion_side(child));
}
inline IndexOutput out_expanded_index(ExpansionSide parent, ExpansionSide child) {
  return out_expanded(out_expansion_side(parent), out_expansion_side(child));
}

// Two sub-templates, each bound to its own variable, under one node.
inline IndexTemplate joined_index(VarId first, IndexTemplate first_inner, VarId second, IndexTemplate second_inner) {
  return expanded(I(first, std::move(first_inner)), I(second, std::move(second_inner)));
}

}  // namespace rozodudo::query::tpl
