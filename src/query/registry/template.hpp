#pragma once
// Kernel templates: descriptors with holes. A part fixes a descriptor, asks the
// role tables, leaves it free, or binds a variable; a variable id used in the
// receiver, an argument and the output of one kernel denotes one descriptor.
// Templates are plain data, built once with the registry; the builders below
// give the catalogue rows their notation (I index, V value, S shape, O order,
// A arity, E expression variables).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "query/element/emission.hpp"
#include "query/registry/descriptor.hpp"
#include "query/registry/roles.hpp"

namespace rozodudo::query {

using VarId = std::uint64_t;

struct IndexTemplate {
  enum class Kind : std::uint8_t { Any, AnyIndex, Roles, EntityDomain, Domain, Expanded, Variable };
  Kind kind = Kind::Any;
  std::vector<RoleCode> roles;
  DomainDescriptor domain{};
  VarId id = 0;
  // Expanded: parent and child; Variable: `first` is the inner template.
  std::shared_ptr<const IndexTemplate> first;
  std::shared_ptr<const IndexTemplate> second;
};

struct ValueTemplate {
  enum class Kind : std::uint8_t { Literal, Any, Roles, Signature, Index, EntityReference, Variable };
  Kind kind = Kind::Any;
  ValueDescriptor literal{};
  std::vector<RoleCode> roles;
  IndexTemplate index;  // Signature, Index, EntityReference
  VarId id = 0;
  std::shared_ptr<const ValueTemplate> inner;  // Variable
};

struct OrderTemplate {
  enum class Kind : std::uint8_t { Any, Ordered, Unordered, Variable };
  Kind kind = Kind::Any;
  VarId id = 0;
  std::shared_ptr<const OrderTemplate> inner;
};

struct ArityTemplate {
  enum class Kind : std::uint8_t { Any, Multiple, Single, Definite, Variable };
  Kind kind = Kind::Any;
  OrderTemplate order;  // Multiple
  VarId id = 0;
  std::shared_ptr<const ArityTemplate> inner;
};

struct ShapeTemplate {
  enum class Kind : std::uint8_t { Any, Indexed, Bare, Variable };
  Kind kind = Kind::Any;
  IndexTemplate index;
  ValueTemplate value;
  VarId id = 0;
  std::shared_ptr<const ShapeTemplate> inner;
};

struct LaneTemplate {
  enum class Kind : std::uint8_t { Lane, Group, Variable };
  Kind kind = Kind::Lane;
  ArityTemplate arity;
  ShapeTemplate shape;
  IndexTemplate member;
  IndexTemplate key;
  VarId id = 0;
  std::shared_ptr<const LaneTemplate> inner;  // Group payload, Variable inner
};

enum class DropRequirement : std::uint8_t { Forbidden = 0, Required = 1, Either = 2 };

struct ArgumentSpec {
  enum class Kind : std::uint8_t { Expression, Value, Plain, Field, Selector };
  Kind kind = Kind::Value;
  LaneTemplate lane;                    // Expression
  std::optional<IndexTemplate> index;   // Value: aligned by index when present
  ValueTemplate value;                  // Value, Plain
  DropRequirement drop = DropRequirement::Either;
  DomainDescriptor type{};              // Field, Selector
};

struct IndexOutput {
  enum class Kind : std::uint8_t { Literal, Variable, Expanded, SignatureOf };
  Kind kind = Kind::Literal;
  IndexDescriptor literal;
  VarId id = 0;  // Variable: index variable; SignatureOf: value variable
  std::shared_ptr<const IndexOutput> parent;
  std::shared_ptr<const IndexOutput> child;
};

struct ValueOutput {
  enum class Kind : std::uint8_t { Literal, Variable, IndexValue, EntityReference };
  Kind kind = Kind::Literal;
  ValueDescriptor literal{};
  VarId id = 0;
  IndexOutput index;
};

// `OfArgument` takes the environment's emission: Dropping when a value
// argument's policy chain ends in Drop, Preserving otherwise.
struct EmissionSpec {
  bool of_argument = false;
  Emission fixed = Emission::Preserving;
};

struct ArityRule {
  enum class Kind : std::uint8_t { Multiple, Single, Definite, Variable, Materialized };
  Kind kind = Kind::Variable;
  OrderTemplate::Kind order = OrderTemplate::Kind::Ordered;  // Multiple: Ordered, Unordered or Variable
  VarId id = 0;                                               // order, arity variable
  EmissionSpec emission;                                      // Materialized
};

struct OutputTemplate {
  enum class Kind : std::uint8_t { Indexed, Bare, ShapeVariable, Group, ExpressionVariable };
  Kind kind = Kind::Indexed;
  IndexOutput index;   // Indexed; Group member
  IndexOutput key;     // Group key
  ValueOutput value;   // Indexed, Bare
  VarId id = 0;        // shape or expression variable
  std::shared_ptr<const OutputTemplate> payload;  // Group
  ArityRule arity;
};

namespace tpl {

// Index templates.
IndexTemplate any_index();
IndexTemplate index_roles(std::initializer_list<RoleCode> codes);
IndexTemplate entity_domain();
IndexTemplate index_of(Domain d);
IndexTemplate expanded(IndexTemplate parent, IndexTemplate child);
IndexTemplate I(VarId id, IndexTemplate inner = IndexTemplate{});

// Value templates.
ValueTemplate literal(ValueDescriptor d);
ValueTemplate any_value();
ValueTemplate roles(std::initializer_list<RoleCode> codes);
ValueTemplate signature(IndexTemplate index);
ValueTemplate index_value(IndexTemplate index);
ValueTemplate entity_reference(IndexTemplate index);
ValueTemplate V(VarId id, ValueTemplate inner = ValueTemplate{});

// Arities, orders and shapes.
OrderTemplate ordered();
OrderTemplate unordered();
OrderTemplate O(VarId id, OrderTemplate inner = OrderTemplate{});
ArityTemplate any_arity();
ArityTemplate multiple(OrderTemplate order = OrderTemplate{});
ArityTemplate single();
ArityTemplate definite();
ArityTemplate A(VarId id, ArityTemplate inner = ArityTemplate{});
ShapeTemplate any_shape();
ShapeTemplate indexed(IndexTemplate index, ValueTemplate value);
ShapeTemplate bare(ValueTemplate value);
ShapeTemplate S(VarId id, ShapeTemplate inner = ShapeTemplate{});

// Lanes.
LaneTemplate lane(ArityTemplate arity, ShapeTemplate shape);
LaneTemplate group(IndexTemplate member, IndexTemplate key, LaneTemplate payload);
LaneTemplate E(VarId id, LaneTemplate inner);

// Argument specs.
ArgumentSpec value_arg(std::optional<IndexTemplate> index, ValueTemplate value,
                       DropRequirement drop = DropRequirement::Either);
ArgumentSpec plain_arg(ValueTemplate value);
ArgumentSpec expression_arg(LaneTemplate lane);
ArgumentSpec field_arg(Domain type);
ArgumentSpec selector_arg(Domain type);

// Outputs.
IndexOutput out_index(IndexDescriptor literal);
IndexOutput out_I(VarId id);
IndexOutput out_expanded(IndexOutput parent, IndexOutput child);
IndexOutput out_signature_of(VarId value_id);
ValueOutput out_value(ValueDescriptor literal);
ValueOutput out_V(VarId id);
ValueOutput out_index_value(IndexOutput index);
ValueOutput out_entity_reference(IndexOutput index);
ArityRule materialized(EmissionSpec emission, VarId arity_id);
ArityRule arity_of(VarId arity_id);
ArityRule fixed_arity(Arity arity);
EmissionSpec fixed(Emission e);
EmissionSpec of_argument();
OutputTemplate out_indexed(IndexOutput index, ValueOutput value, ArityRule arity);
OutputTemplate out_bare(ValueOutput value, ArityRule arity);
OutputTemplate out_expression(VarId id);

}  // namespace tpl
}  // namespace rozodudo::query
