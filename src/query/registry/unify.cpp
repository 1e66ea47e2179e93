/*
 * Matches descriptors against kernel templates, then builds the output lane from what was bound.
 * The match functions descend template and descriptor together, return false at the first mismatch
 * and record variables in a BindingEnvironment, which also carries the emission. One environment
 * must serve the receiver and all arguments of a kernel, so that repeated ids agree, and it must
 * be filled before instantiate_output reads it. Bindings made before a mismatch stay in place, so
 * each new attempt needs a fresh environment. A mismatch is an ordinary result, but an output
 * variable without a binding is a fault.
 */
#include "query/registry/unify.hpp"

#include <string>

#include "core/fault.hpp"

namespace rozodudo::query {
namespace {

// The variable rule: the inner template first, then bind or compare.
template <class T, class Inner>
bool unify_variable(Bindings<T>& bindings, VarId id, const T& d, Inner&& inner) {
  // The inner template runs even when the id is already bound, so each occurrence enforces its own
  // limits. With id 1 bound to X, a second use whose inner template accepts Y still fails unless Y
  // equals X.
  if (!inner()) return false;
  if (const T* bound = bindings.find(id)) return *bound == d;
  bindings.bind(id, d);
  return true;
}

}  // namespace

bool unify_lane(const LaneTemplate& t, const LaneDescriptor& d, BindingEnvironment& env) {
  switch (t.kind) {
    case LaneTemplate::Kind::Group:
      // is_group comes first, so member, key and payload are asked only of a group.
      return d.is_group() && unify_signature(t.member, d.member(), env) && unify_signature(t.key, d.key(), env) &&
             unify_lane(*t.inner, d.payload(), env);
    case LaneTemplate::Kind::Lane:
      return !d.is_group() && unify_shape(t.shape, d.shape(), env) && unify_arity(t.arity, d.arity(), env);
    case LaneTemplate::Kind::Variable:
      return unify_variable(env.expression, t.id, d, [&] { return unify_lane(*t.inner, d, env); });
  }
  return false;
}

bool unify_shape(const ShapeTemplate& t, const ShapeDescriptor& d, BindingEnvironment& env) {
  switch (t.kind) {
    case ShapeTemplate::Kind::Any:
      return d.indexed || registry_admits_type(role::AnyValue, d.value);
    case ShapeTemplate::Kind::Indexed:
      return d.indexed && unify_signature(t.index, d.index, env) && unify_descriptor(t.value, d.value, env);
    case ShapeTemplate::Kind::Bare:
      return !d.indexed && unify_descriptor(t.value, d.value, env);
    case ShapeTemplate::Kind::Variable:
      return unify_variable(env.shape, t.id, d, [&] { return unify_shape(*t.inner, d, env); });
  }
  return false;
}

bool unify_arity(const ArityTemplate& t, Arity d, BindingEnvironment& env) {
  switch (t.kind) {
    case ArityTemplate::Kind::Any:
      return true;
    case ArityTemplate::Kind::Multiple:
      return is_multiple(d) && unify_order(t.order, d, env);
    case ArityTemplate::Kind::Single:
      return d == Arity::Single;
    case ArityTemplate::Kind::Definite:
      return d == Arity::Definite;
    case ArityTemplate::Kind::Variable:
      return unify_variable(env.arity, t.id, d, [&] { return unify_arity(*t.inner, d, env); });
  }
  return false;
}

bool unify_order(const OrderTemplate& t, Arity d, BindingEnvironment& env) {
  // Every arity but Ordered becomes Unordered here, so the caller must have passed is_multiple
  // first. The order table stores this order kind and not an Arity; instantiate_arity maps it
  // back.
  const auto order = d == Arity::Ordered ? OrderTemplate::Kind::Ordered : OrderTemplate::Kind::Unordered;
  switch (t.kind) {
    case OrderTemplate::Kind::Any:
      return true;
    case OrderTemplate::Kind::Ordered:
    case OrderTemplate::Kind::Unordered:
      return order == t.kind;
    case OrderTemplate::Kind::Variable:
      return unify_variable(env.order, t.id, order, [&] { return unify_order(*t.inner, d, env); });
  }
  return false;
}

bool unify_signature(const IndexTemplate& t, const IndexDescriptor& d, BindingEnvironment& env) {
  switch (t.kind) {
    case IndexTemplate::Kind::Expanded:
      // Against a tree with parent X and child Y, expanded(I(1), I(2)) binds 1 to X and 2 to Y,
      // while expanded(I(1), I(1)) matches only if X equals Y.
      return d.kind() == IndexDescriptor::Kind::Expanded && unify_signature(*t.first, d.parent(), env) &&
             unify_signature(*t.second, d.child(), env);
    case IndexTemplate::Kind::Any:
      return true;
    case IndexTemplate::Kind::AnyIndex:
      return registry_admits_any_index(d);
    case IndexTemplate::Kind::Roles:
      for (RoleCode code : t.roles)
        if (!registry_admits_index(code, d)) return false;
      return true;
    case IndexTemplate::Kind::EntityDomain:
      return d.kind() == IndexDescriptor::Kind::Domain && registry_admits_index(role::EntityDomain, d);
    case IndexTemplate::Kind::Domain:
      return d.kind() == IndexDescriptor::Kind::Domain && d.domain() == t.domain;
    case IndexTemplate::Kind::Variable:
      return unify_variable(env.index, t.id, d, [&] { return unify_signature(*t.first, d, env); });
  }
  return false;
}

bool unify_descriptor(const ValueTemplate& t, const ValueDescriptor& d, BindingEnvironment& env) {
  switch (t.kind) {
    case ValueTemplate::Kind::Literal:
      return t.literal == d;
    case ValueTemplate::Kind::Any:
      return registry_admits_any_value(d);
    case ValueTemplate::Kind::Roles:
      for (RoleCode code : t.roles)
        if (!registry_admits_type(code, d)) return false;
      return true;
    case ValueTemplate::Kind::Signature: {
      // A value without an index signature is a plain mismatch here, whereas instantiate_index
      // insists on having one.
      auto signature = registry_type_lookup(d);
      return signature && unify_signature(t.index, *signature, env);
    }
    case ValueTemplate::Kind::Index:
      // The role test guards the dereference of d.index.
      return d.role == RoleKind::Index && unify_signature(t.index, *d.index, env);
    case ValueTemplate::Kind::EntityReference:
      return d.role == RoleKind::EntityReference && unify_signature(t.index, *d.index, env);
    case ValueTemplate::Kind::Variable:
      return unify_variable(env.value, t.id, d, [&] { return unify_descriptor(*t.inner, d, env); });
  }
  return false;
}

namespace {

// A lane source of a value argument: what the link of its chain may be.
bool lane_source_fits(const ArgumentSpec& wanted, const LaneDescriptor& lane, bool last, bool drop,
                      BindingEnvironment& env) {
  if (lane.is_group()) return false;
  const Arity a = lane.arity();
  if (!lane.shape().indexed) {
    // A replacing link or a dropping last link needs a single lane; a plain last
    // link may also be definite.
    return a == Arity::Single || (last && !drop && a == Arity::Definite);
  }
  // Without wanted.index every indexed lane is refused. Otherwise its index is matched in the
  // shared environment, so an index variable bound earlier forces this lane onto the same index.
  return wanted.index && is_multiple(a) && unify_signature(*wanted.index, lane.shape().index, env);
}

// Checks a value argument and its replacements in stages: drop requirement, unit values, the
// source of each link, then the value descriptors. A single lane replaced by a second single lane
// and then by a literal gives three links; the literal fits because it is last and nothing drops.
bool match_value_chain(const ArgumentSpec& wanted, const ValueArgumentDescriptor& argument, BindingEnvironment& env) {
  std::vector<const ValueArgumentDescriptor*> chain;
  for (const ValueArgumentDescriptor* link = &argument;; link = link->replacement.get()) {
    chain.push_back(link);
    // Only Replace leads on to another link, so such a link must have a replacement: the loop
    // reads it at once. The last link's policy then decides whether the whole chain drops.
    if (link->missing != ValueArgumentDescriptor::Missing::Replace) break;
  }
  const bool drop = chain.back()->missing == ValueArgumentDescriptor::Missing::Drop;
  if (wanted.drop == DropRequirement::Forbidden && drop) return false;
  if (wanted.drop == DropRequirement::Required && !drop) return false;
  for (const ValueArgumentDescriptor* link : chain)
    if (link->value_descriptor().role == RoleKind::Unit) return false;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const ValueArgumentDescriptor& link = *chain[i];
    const bool last = i + 1 == chain.size();
    if (link.is_literal()) {
      // A literal may end a chain but not precede a replacement or carry a drop: with policy
      // Replace or Drop it fails, with None it passes this test.
      if (!last || drop) return false;
    } else if (!lane_source_fits(wanted, link.lane(), last, last && drop, env)) {
      return false;
    }
  }
  // All links meet the same value template. If that is an unbound variable, the first link binds
  // it and the later ones must have an equal descriptor, so a Float replacement for an Int lane
  // fails.
  for (const ValueArgumentDescriptor* link : chain)
    if (!unify_descriptor(wanted.value, link->value_descriptor(), env)) return false;
  // Set once all tests have passed and not reset for later arguments, so one dropping argument
  // marks the whole environment.
  if (drop) env.emission = Emission::Dropping;
  return true;
}

}  // namespace

bool match_argument(const ArgumentSpec& wanted, const ArgumentDescriptor& argument, BindingEnvironment& env) {
  switch (wanted.kind) {
    case ArgumentSpec::Kind::Expression:
      // Variant positions are 0 value, 1 field, 2 selector and 3 expression lane. Testing index()
      // first keeps std::get from throwing; these numbers must follow the order of the
      // alternatives.
      return argument.index() == 3 && unify_lane(wanted.lane, std::get<3>(argument), env);
    case ArgumentSpec::Kind::Field:
      return argument.index() == 1 && std::get<1>(argument).type == wanted.type;
    case ArgumentSpec::Kind::Selector:
      return argument.index() == 2 && std::get<2>(argument).type == wanted.type;
    case ArgumentSpec::Kind::Plain: {
      if (argument.index() != 0) return false;
      const auto& value = std::get<0>(argument);
      if (value.missing != ValueArgumentDescriptor::Missing::None) return false;
      if (!value.is_literal() && value.lane().is_group()) return false;
      // An empty literal set carries no value: it fits any receiver (every element is outside).
      if (value.is_literal() && value.value_descriptor() == ValueDescriptor::unit()) return true;
      return unify_descriptor(wanted.value, value.value_descriptor(), env);
    }
    case ArgumentSpec::Kind::Value:
      return argument.index() == 0 && match_value_chain(wanted, std::get<0>(argument), env);
  }
  return false;
}

namespace {

// noreturn lets callers end a case with this call: control does not run on into the next case.
[[noreturn]] void unbound(const char* kind, VarId id) {
  fault(std::string("registry output has no binding for ") + kind + " variable " + std::to_string(id));
}

IndexDescriptor instantiate_index(const IndexOutput& t, const BindingEnvironment& env) {
  switch (t.kind) {
    case IndexOutput::Kind::Literal:
      return t.literal;
    case IndexOutput::Kind::Variable:
      if (const auto* bound = env.index.find(t.id)) return *bound;
      unbound("index", t.id);
    case IndexOutput::Kind::Expanded:
      return IndexDescriptor::expanded(instantiate_index(*t.parent, env), instantiate_index(*t.child, env));
    case IndexOutput::Kind::SignatureOf: {
      const auto* bound = env.value.find(t.id);
      if (!bound) unbound("value", t.id);
      auto signature = registry_type_lookup(*bound);
      // The kernel's own templates must have limited this variable to values that have a
      // signature, since the output cannot express a missing one.
      ensure(signature.has_value(), "registry admitted a grouping value without a group key domain");
      return *signature;
    }
  }
  fault("registry admitted an unknown index output");
}

ValueDescriptor instantiate_value(const ValueOutput& t, const BindingEnvironment& env) {
  switch (t.kind) {
    case ValueOutput::Kind::Literal:
      return t.literal;
    case ValueOutput::Kind::Variable:
      if (const auto* bound = env.value.find(t.id)) return *bound;
      unbound("value", t.id);
    case ValueOutput::Kind::IndexValue:
      return ValueDescriptor::index_value(instantiate_index(t.index, env));
    case ValueOutput::Kind::EntityReference:
      return ValueDescriptor::entity_reference(instantiate_index(t.index, env));
  }
  fault("registry admitted an unknown value output");
}

Arity instantiate_arity(const ArityRule& rule, const BindingEnvironment& env) {
  switch (rule.kind) {
    case ArityRule::Kind::Multiple: {
      if (rule.order == OrderTemplate::Kind::Ordered) return Arity::Ordered;
      if (rule.order == OrderTemplate::Kind::Unordered) return Arity::Unordered;
      const auto* bound = env.order.find(rule.id);
      if (!bound) unbound("order", rule.id);
      return *bound == OrderTemplate::Kind::Ordered ? Arity::Ordered : Arity::Unordered;
    }
    case ArityRule::Kind::Single:
      return Arity::Single;
    case ArityRule::Kind::Definite:
      return Arity::Definite;
    case ArityRule::Kind::Variable:
    case ArityRule::Kind::Materialized: {
      const auto* bound = env.arity.find(rule.id);
      if (!bound) unbound("arity", rule.id);
      if (rule.kind == ArityRule::Kind::Variable) return *bound;
      // With of_argument the result depends on env.emission, so every argument must be matched
      // before the arity is built.
      return emitted_arity(rule.emission.of_argument ? env.emission : rule.emission.fixed, *bound);
    }
  }
  fault("registry admitted an unknown arity rule");
}

}  // namespace

LaneDescriptor instantiate_output(const OutputTemplate& t, const BindingEnvironment& env) {
  switch (t.kind) {
    case OutputTemplate::Kind::Indexed:
      return LaneDescriptor::lane(
          ShapeDescriptor::indexed_by(instantiate_index(t.index, env), instantiate_value(t.value, env)),
          instantiate_arity(t.arity, env));
    case OutputTemplate::Kind::Bare:
      return LaneDescriptor::lane(ShapeDescriptor::bare(instantiate_value(t.value, env)),
                                  instantiate_arity(t.arity, env));
    case OutputTemplate::Kind::ShapeVariable: {
      const auto* bound = env.shape.find(t.id);
      if (!bound) unbound("shape", t.id);
      return LaneDescriptor::lane(*bound, instantiate_arity(t.arity, env));
    }
    case OutputTemplate::Kind::Group:
      // t.index serves as the member index here. The payload is an output template of its own, so
      // groups nest as deep as the template does.
      return LaneDescriptor::group(instantiate_index(t.index, env), instantiate_index(t.key, env),
                                   instantiate_output(*t.payload, env));
    case OutputTemplate::Kind::ExpressionVariable:
      if (const auto* bound = env.expression.find(t.id)) return *bound;
      unbound("expression", t.id);
  }
  // Reached only when kind holds none of the enumerators, since each case above returns or faults.
  fault("registry admitted an unknown output template");
}

}  // namespace rozodudo::query
