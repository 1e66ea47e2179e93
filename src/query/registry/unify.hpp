#pragma once
// Template unification: walks a template and a descriptor side by side, checks
// fixed parts, asks the role tables, and binds variables in a per-attempt
// environment. Every function answers yes or no; a failed attempt's bindings are
// dropped with its environment.
#include <utility>
#include <vector>

#include "query/registry/template.hpp"

namespace rozodudo::query {

template <class T>
class Bindings {
 public:
  const T* find(VarId id) const {
    for (const auto& [k, v] : items_)
      if (k == id) return &v;
    return nullptr;
  }
  void bind(VarId id, T value) { items_.emplace_back(id, std::move(value)); }

 private:
  std::vector<std::pair<VarId, T>> items_;
};

struct BindingEnvironment {
  Bindings<IndexDescriptor> index;
  Bindings<ValueDescriptor> value;
  Bindings<ShapeDescriptor> shape;
  Bindings<OrderTemplate::Kind> order;
  Bindings<Arity> arity;
  Bindings<LaneDescriptor> expression;
  // Dropping once a value argument's policy chain ends in Drop.
  Emission emission = Emission::Preserving;
};

bool unify_lane(const LaneTemplate& t, const LaneDescriptor& d, BindingEnvironment& env);
bool unify_shape(const ShapeTemplate& t, const ShapeDescriptor& d, BindingEnvironment& env);
bool unify_arity(const ArityTemplate& t, Arity d, BindingEnvironment& env);
bool unify_order(const OrderTemplate& t, Arity d, BindingEnvironment& env);
bool unify_signature(const IndexTemplate& t, const IndexDescriptor& d, BindingEnvironment& env);
bool unify_descriptor(const ValueTemplate& t, const ValueDescriptor& d, BindingEnvironment& env);

// One call argument against the argument a kernel wants, by the rules of argument matching
// (policy chains of value arguments included).
bool match_argument(const ArgumentSpec& wanted, const ArgumentDescriptor& argument, BindingEnvironment& env);

// The result's descriptor; a variable the output needs but matching did not bind
// stops with "registry output has no binding for ... variable {}".
LaneDescriptor instantiate_output(const OutputTemplate& t, const BindingEnvironment& env);

}  // namespace rozodudo::query
