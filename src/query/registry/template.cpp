/*
 * Builds the nodes of kernel templates. Each builder sets a kind and fills the fields that kind
 * uses, leaving the others at their defaults. Builders nest, so a kernel is written as one
 * expression whose inner nodes are moved into the outer ones. Recursive parts sit behind shared
 * pointers to const, so copies of a template share subtrees. Nothing is validated here: unify.cpp
 * walks the pattern nodes against descriptors and turns the output nodes back into descriptors.
 */
#include "query/registry/template.hpp"

namespace rozodudo::query::tpl {

// A default IndexTemplate accepts a descriptor unseen; this one puts the whole tree to
// registry_admits_any_index.
IndexTemplate any_index() { return IndexTemplate{IndexTemplate::Kind::AnyIndex}; }
// The codes are joined by "and": {13, 20} accepts only an index that both roles admit. An empty
// list accepts every index.
IndexTemplate index_roles(std::initializer_list<RoleCode> codes) {
  IndexTemplate t{IndexTemplate::Kind::Roles};
  t.roles.assign(codes);
  return t;
}
// Narrower than index_roles({13}): the matcher also wants a single domain, so an expanded tree
// fails.
IndexTemplate entity_domain() { return IndexTemplate{IndexTemplate::Kind::EntityDomain}; }
IndexTemplate index_of(Domain d) {
  IndexTemplate t{IndexTemplate::Kind::Domain};
  t.domain = domain(d);
  return t;
}
IndexTemplate expanded(IndexTemplate parent, IndexTemplate child) {
  IndexTemplate t{IndexTemplate::Kind::Expanded};
  t.first = std::make_shared<const IndexTemplate>(std::move(parent));
  t.second = std::make_shared<const IndexTemplate>(std::move(child));
  return t;
}
// Reuses first for the inner template and leaves second null. The default inner kind Any puts no
// limit on what the variable may bind.
IndexTemplate I(VarId id, IndexTemplate inner) {
  IndexTemplate t{IndexTemplate::Kind::Variable};
  t.id = id;
  t.first = std::make_shared<const IndexTemplate>(std::move(inner));
  return t;
}

ValueTemplate literal(ValueDescriptor d) {
  ValueTemplate t{ValueTemplate::Kind::Literal};
  t.literal = std::move(d);
  return t;
}
ValueTemplate any_value() { return ValueTemplate{ValueTemplate::Kind::Any}; }
ValueTemplate roles(std::initializer_list<RoleCode> codes) {
  ValueTemplate t{ValueTemplate::Kind::Roles};
  t.roles.assign(codes);
  return t;
}
// Matches the signature derived from a value, so a plain Mask can fit through its bool domain;
// index_value and entity_reference demand their exact role first.
ValueTemplate signature(IndexTemplate index) {
  ValueTemplate t{ValueTemplate::Kind::Signature};
  t.index = std::move(index);
  return t;
}
ValueTemplate index_value(IndexTemplate index) {
  ValueTemplate t{ValueTemplate::Kind::Index};
  t.index = std::move(index);
  return t;
}
ValueTemplate entity_reference(IndexTemplate index) {
  ValueTemplate t{ValueTemplate::Kind::EntityReference};
  t.index = std::move(index);
  return t;
}
// The default inner kind Any still asks registry_admits_any_value, so V(1) is limited where I(1)
// is not.
ValueTemplate V(VarId id, ValueTemplate inner) {
  ValueTemplate t{ValueTemplate::Kind::Variable};
  t.id = id;
  t.inner = std::make_shared<const ValueTemplate>(std::move(inner));
  return t;
}

OrderTemplate ordered() { return OrderTemplate{OrderTemplate::Kind::Ordered}; }
OrderTemplate unordered() { return OrderTemplate{OrderTemplate::Kind::Unordered}; }
// Kind and id are set by position, so they must stay the first two members of OrderTemplate.
OrderTemplate O(VarId id, OrderTemplate inner) {
  OrderTemplate t{OrderTemplate::Kind::Variable, id};
  t.inner = std::make_shared<const OrderTemplate>(std::move(inner));
  return t;
}
ArityTemplate any_arity() { return ArityTemplate{ArityTemplate::Kind::Any}; }
ArityTemplate multiple(OrderTemplate order) {
  ArityTemplate t{ArityTemplate::Kind::Multiple};
  t.order = std::move(order);
  return t;
}
ArityTemplate single() { return ArityTemplate{ArityTemplate::Kind::Single}; }
ArityTemplate definite() { return ArityTemplate{ArityTemplate::Kind::Definite}; }
ArityTemplate A(VarId id, ArityTemplate inner) {
  ArityTemplate t{ArityTemplate::Kind::Variable};
  t.id = id;
  t.inner = std::make_shared<const ArityTemplate>(std::move(inner));
  return t;
}
// Takes an indexed shape whatever its index and value; a bare shape must still hold a value the
// AnyValue role admits.
ShapeTemplate any_shape() { return ShapeTemplate{ShapeTemplate::Kind::Any}; }
ShapeTemplate indexed(IndexTemplate index, ValueTemplate value) {
  ShapeTemplate t{ShapeTemplate::Kind::Indexed};
  t.index = std::move(index);
  t.value = std::move(value);
  return t;
}
ShapeTemplate bare(ValueTemplate value) {
  ShapeTemplate t{ShapeTemplate::Kind::Bare};
  t.value = std::move(value);
  return t;
}
ShapeTemplate S(VarId id, ShapeTemplate inner) {
  ShapeTemplate t{ShapeTemplate::Kind::Variable};
  t.id = id;
  t.inner = std::make_shared<const ShapeTemplate>(std::move(inner));
  return t;
}

LaneTemplate lane(ArityTemplate arity, ShapeTemplate shape) {
  LaneTemplate t{LaneTemplate::Kind::Lane};
  t.arity = std::move(arity);
  t.shape = std::move(shape);
  return t;
}
// The payload is itself a lane template, so groups can nest. It shares the inner field with E, and
// the kind tells the two uses apart.
LaneTemplate group(IndexTemplate member, IndexTemplate key, LaneTemplate payload) {
  LaneTemplate t{LaneTemplate::Kind::Group};
  t.member = std::move(member);
  t.key = std::move(key);
  t.inner = std::make_shared<const LaneTemplate>(std::move(payload));
  return t;
}
LaneTemplate E(VarId id, LaneTemplate inner) {
  LaneTemplate t{LaneTemplate::Kind::Variable};
  t.id = id;
  t.inner = std::make_shared<const LaneTemplate>(std::move(inner));
  return t;
}

// With nullopt as index the matcher refuses indexed lanes, which leaves bare lanes and literals as
// possible sources.
ArgumentSpec value_arg(std::optional<IndexTemplate> index, ValueTemplate value, DropRequirement drop) {
  ArgumentSpec s{ArgumentSpec::Kind::Value};
  s.index = std::move(index);
  s.value = std::move(value);
  s.drop = drop;
  return s;
}
// drop stays at Either and has no effect, since the matcher takes a plain argument only when its
// missing policy is None.
ArgumentSpec plain_arg(ValueTemplate value) {
  ArgumentSpec s{ArgumentSpec::Kind::Plain};
  s.value = std::move(value);
  return s;
}
ArgumentSpec expression_arg(LaneTemplate lane) {
  ArgumentSpec s{ArgumentSpec::Kind::Expression};
  s.lane = std::move(lane);
  return s;
}
ArgumentSpec field_arg(Domain type) {
  ArgumentSpec s{ArgumentSpec::Kind::Field};
  s.type = domain(type);
  return s;
}
ArgumentSpec selector_arg(Domain type) {
  ArgumentSpec s{ArgumentSpec::Kind::Selector};
  s.type = domain(type);
  return s;
}

IndexOutput out_index(IndexDescriptor literal) {
  IndexOutput o{IndexOutput::Kind::Literal};
  o.literal = std::move(literal);
  return o;
}
IndexOutput out_I(VarId id) {
  IndexOutput o{IndexOutput::Kind::Variable};
  o.id = id;
  return o;
}
IndexOutput out_expanded(IndexOutput parent, IndexOutput child) {
  IndexOutput o{IndexOutput::Kind::Expanded};
  o.parent = std::make_shared<const IndexOutput>(std::move(parent));
  o.child = std::make_shared<const IndexOutput>(std::move(child));
  return o;
}
// Takes the id of a value variable. Index and value variables live in separate binding tables, so
// the same number in each names different things.
IndexOutput out_signature_of(VarId value_id) {
  IndexOutput o{IndexOutput::Kind::SignatureOf};
  o.id = value_id;
  return o;
}
ValueOutput out_value(ValueDescriptor literal) {
  ValueOutput o{ValueOutput::Kind::Literal};
  o.literal = std::move(literal);
  return o;
}
ValueOutput out_V(VarId id) {
  ValueOutput o{ValueOutput::Kind::Variable};
  o.id = id;
  return o;
}
ValueOutput out_index_value(IndexOutput index) {
  ValueOutput o{ValueOutput::Kind::IndexValue};
  o.index = std::move(index);
  return o;
}
ValueOutput out_entity_reference(IndexOutput index) {
  ValueOutput o{ValueOutput::Kind::EntityReference};
  o.index = std::move(index);
  return o;
}
// arity_id names a bound arity to which the emission is applied when the output is built; arity_of
// returns the bound arity as it stands.
ArityRule materialized(EmissionSpec emission, VarId arity_id) {
  ArityRule r{ArityRule::Kind::Materialized};
  r.emission = emission;
  r.id = arity_id;
  return r;
}
ArityRule arity_of(VarId arity_id) {
  ArityRule r{ArityRule::Kind::Variable};
  r.id = arity_id;
  return r;
}
ArityRule fixed_arity(Arity arity) {
  switch (arity) {
    case Arity::Ordered:
      return ArityRule{ArityRule::Kind::Multiple, OrderTemplate::Kind::Ordered};
    case Arity::Unordered:
      return ArityRule{ArityRule::Kind::Multiple, OrderTemplate::Kind::Unordered};
    case Arity::Single:
      return ArityRule{ArityRule::Kind::Single};
    case Arity::Definite:
      break;
  }
  return ArityRule{ArityRule::Kind::Definite};
}
EmissionSpec fixed(Emission e) { return EmissionSpec{false, e}; }
// Preserving is only a filler: with the flag set, instantiate_arity reads env.emission and not
// this field.
EmissionSpec of_argument() { return EmissionSpec{true, Emission::Preserving}; }
OutputTemplate out_indexed(IndexOutput index, ValueOutput value, ArityRule arity) {
  OutputTemplate o{OutputTemplate::Kind::Indexed};
  o.index = std::move(index);
  o.value = std::move(value);
  o.arity = arity;
  return o;
}
OutputTemplate out_bare(ValueOutput value, ArityRule arity) {
  OutputTemplate o{OutputTemplate::Kind::Bare};
  o.value = std::move(value);
  o.arity = arity;
  return o;
}
// No arity is set, because the bound lane already carries its own.
OutputTemplate out_expression(VarId id) {
  OutputTemplate o{OutputTemplate::Kind::ExpressionVariable};
  o.id = id;
  return o;
}

}  // namespace rozodudo::query::tpl
