// The catalogue: every operation's kernels as data, section by section in
// catalogue order. A kernel names its operation row; the generic capture does
// the rest. Sections whose operations have no rows yet are not listed.
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

using namespace tpl;
using DR = DropRequirement;

KernelDescriptor kernel(LaneTemplate receiver, std::vector<ArgumentSpec> arguments, OutputTemplate output,
                        OperationId operation) {
  return KernelDescriptor{std::move(output), std::move(receiver), std::move(arguments), &capture_operation, operation};
}

ValueDescriptor mask() { return ValueDescriptor::value(Domain::Mask); }
ValueDescriptor scalar() { return ValueDescriptor::value(Domain::Scalar); }

// Element operations register their indexed kernel first and their bare kernel
// second; the bare kernel adds role code 2. The argument shares the receiver's
// value variable (and index variable when indexed).
CatalogueEntry comparison(std::string_view name, RoleCode code, OperationId operation) {
  CatalogueEntry entry{name, {}};
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, roles({code})))),
                                 {value_arg(I(0, any_index()), V(1, roles({code})), DR::Either)},
                                 out_indexed(out_I(0), out_value(mask()), materialized(of_argument(), 0)), operation));
  entry.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({code, role::AnyValue})))),
                                 {value_arg(std::nullopt, V(0, roles({code, role::AnyValue})), DR::Either)},
                                 out_bare(out_value(mask()), materialized(of_argument(), 0)), operation));
  return entry;
}

std::vector<CatalogueEntry> comparison_section() {
  std::vector<CatalogueEntry> section;
  section.push_back(comparison("equal_to", role::ValueEquality, OperationId::EqualTo));
  section.push_back(comparison("greater_than", role::ValueOrdering, OperationId::GreaterThan));
  section.push_back(comparison("greater_than_or_equal_to", role::ValueOrdering, OperationId::GreaterThanOrEqualTo));
  section.push_back(comparison("less_than", role::ValueOrdering, OperationId::LessThan));
  section.push_back(comparison("less_than_or_equal_to", role::ValueOrdering, OperationId::LessThanOrEqualTo));
  section.push_back(comparison("not_equal_to", role::ValueEquality, OperationId::NotEqualTo));
  return section;
}

// Entity lanes (indexed units of an attributed domain) and reference lanes.
LaneTemplate entity_lane(RoleCode code) {
  return lane(A(0, any_arity()), indexed(I(0, index_roles({code})), literal(ValueDescriptor::unit())));
}
LaneTemplate reference_lane(RoleCode code) {
  return lane(A(0, any_arity()), indexed(I(1, any_index()), entity_reference(I(0, index_roles({code})))));
}

std::vector<CatalogueEntry> attribute_section() {
  std::vector<CatalogueEntry> section;
  const EmissionSpec preserving = fixed(Emission::Preserving);
  const EmissionSpec dropping = fixed(Emission::Dropping);

  CatalogueEntry attribute{"attribute", {}};
  attribute.kernels.push_back(kernel(entity_lane(role::AttributedEntityDomain), {field_arg(Domain::AttributeName)},
                                     out_indexed(out_I(0), out_value(scalar()), materialized(preserving, 0)),
                                     OperationId::Attribute));
  attribute.kernels.push_back(kernel(reference_lane(role::AttributedEntityDomain), {field_arg(Domain::AttributeName)},
                                     out_indexed(out_I(1), out_value(scalar()), materialized(preserving, 0)),
                                     OperationId::Attribute));
  section.push_back(std::move(attribute));

  CatalogueEntry filter{"filter", {}};
  filter.kernels.push_back(kernel(lane(A(0, any_arity()), indexed(I(0, any_index()), V(1, any_value()))),
                                  {value_arg(I(0, any_index()), literal(mask()), DR::Either)},
                                  out_indexed(out_I(0), out_V(1), materialized(dropping, 0)), OperationId::Filter));
  filter.kernels.push_back(kernel(lane(A(0, any_arity()), bare(V(0, roles({role::AnyValue})))),
                                  {value_arg(std::nullopt, literal(mask()), DR::Either)},
                                  out_bare(out_V(0), materialized(dropping, 0)), OperationId::Filter));
  section.push_back(std::move(filter));
  return section;
}

}  // namespace

Registry build_registry() {
  Registry registry;
  for (auto section : {comparison_section(), attribute_section()})
    for (auto& entry : section) registry.catalogue.push_back(std::move(entry));
  return registry;
}

}  // namespace rozodudo::query
