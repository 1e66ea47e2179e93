/*
 * Decides which value and index types a numbered role admits, by looking them up in a constant
 * table. A row of kRoles, picked by role code, can hold value patterns and a set of index domains:
 * registry_admits_type() tests the patterns and registry_admits_index() tests the set. A pattern
 * can itself name a role code, which sends a value's index tree on to that role's set. The
 * registry_admits_any functions ignore roles and use fixed domain lists, while
 * registry_type_lookup() maps a value type to its index type.
 */
#include "query/registry/roles.hpp"

#include "query/expressions/depth.hpp"

#include <array>
#include <initializer_list>

namespace rozodudo::query {
namespace {

// What a pattern looks at: a plain value's domain, a plain index's domain, a whole index tree, an
// entity reference, or a tree checked against the set of another role.
enum class PatternKind : std::uint8_t {
  ValueOf,
  IndexOf,
  IndexOfAny,
  IndexAdmittedBy,
  EntityReference,
  EntityReferenceAdmittedBy,
};

struct Pattern {
  PatternKind kind;
  Domain domain = Domain::Value;
  // Read by the two AdmittedBy kinds, as the role whose set is consulted; domain above is read by
  // ValueOf and IndexOf.
  RoleCode code = 0;
};

constexpr Pattern V(Domain d) { return {PatternKind::ValueOf, d, 0}; }
constexpr Pattern I(Domain d) { return {PatternKind::IndexOf, d, 0}; }
constexpr Pattern kIndexOfAny{PatternKind::IndexOfAny};
constexpr Pattern kEntityReference{PatternKind::EntityReference};
constexpr Pattern IndexBy(RoleCode c) { return {PatternKind::IndexAdmittedBy, Domain::Value, c}; }
constexpr Pattern EntityBy(RoleCode c) { return {PatternKind::EntityReferenceAdmittedBy, Domain::Value, c}; }

// The capacities are the largest the table needs: rows 49 and 50 fill all 8 patterns and row 20
// fills all 9 set entries. A longer list needs bigger arrays. Because kRoles is constexpr, writing
// past the end fails to compile.
struct RoleRow {
  std::array<Pattern, 8> patterns{};
  std::uint8_t pattern_count = 0;
  std::array<Domain, 9> set{};
  std::uint8_t set_count = 0;
  // Marks a role that can judge index trees. Without it registry_admits_index() refuses whatever
  // tree it is given.
  bool has_set = false;
};

constexpr RoleRow patterns(std::initializer_list<Pattern> list) {
  RoleRow row;
  // Readers must stop at pattern_count, because an unused entry would read as a ValueOf pattern
  // for Value.
  for (Pattern p : list) row.patterns[row.pattern_count++] = p;
  return row;
}
// Adds a set to a copy of the row, so patterns and set can coexist. Row 30 uses both: its
// IndexBy(30) points back at its own set, which does not loop because registry_admits_index()
// reads sets and not patterns.
constexpr RoleRow with_set(RoleRow row, std::initializer_list<Domain> domains) {
  row.has_set = true;
  for (Domain d : domains) row.set[row.set_count++] = d;
  return row;
}
constexpr RoleRow set_only(std::initializer_list<Domain> domains) { return with_set(RoleRow{}, domains); }

using D = Domain;
constexpr Pattern Sc = V(D::Scalar);
constexpr Pattern An = V(D::AttributeName);
constexpr Pattern Mk = V(D::Mask);
constexpr Pattern Fkv = V(D::FailureKindValue);
constexpr Pattern IVal = I(D::Value);
constexpr Pattern INode = I(D::NodeIndex);
constexpr Pattern IAttr = I(D::AttributeName);
constexpr Pattern IPos = I(D::Positional);
constexpr Pattern IGroup = I(D::GroupIndex);
constexpr RoleRow kScalarOrValueIndex = patterns({Sc, IVal});
constexpr RoleRow kArithmetic = patterns({Sc, An, IPos, INode, IAttr, IVal});
// Like kArithmetic but without positional indices, so ValueAbsolute, ValueNegate and ValueSign
// refuse them.
constexpr RoleRow kIdentifierArithmetic = patterns({Sc, An, INode, IAttr, IVal});

// Codes 0 to 50, in code order.
constexpr std::array<RoleRow, 51> kRoles = {{
    kIdentifierArithmetic,                                                             // 0 ValueAbsolute
    kArithmetic,                                                                       // 1 ValueAdd
    patterns({Sc, Mk, An, kIndexOfAny, kEntityReference, V(D::FailureValue), Fkv}),    // 2 AnyValue
    kScalarOrValueIndex,                                                               // 3 ValueCast<Bool>
    kScalarOrValueIndex,                                                               // 4 ValueCast<DateTime>
    kScalarOrValueIndex,                                                               // 5 ValueCast<Duration>
    kScalarOrValueIndex,                                                               // 6 ValueCast<Float>
    patterns({Sc, An, IVal, INode, IAttr}),                                            // 7 ValueCast<Int>
    patterns({Sc, An, IVal, INode, IAttr}),                                            // 8 ValueCast<String>
    kScalarOrValueIndex,                                                               // 9 ValueCeil
    kArithmetic,                                                                       // 10 ValueClip
    kScalarOrValueIndex,                                                               // 11 ValueCubeRoot
    kScalarOrValueIndex,                                                               // 12 ValueDivide
    set_only({D::EdgeIndex, D::NodeIndex, D::GroupIndex}),                             // 13 EntityDomain
    set_only({D::NodeIndex, D::EdgeIndex}),                                            // 14 AttributedEntityDomain
    patterns({Sc, An, Mk, Fkv, kIndexOfAny}),                                          // 15 ValueEquality
    patterns({Sc, Mk, An, kIndexOfAny, kEntityReference, Fkv}),                        // 16 ValueEquivalence
    kScalarOrValueIndex,                                                               // 17 ValueExponential
    kScalarOrValueIndex,                                                               // 18 ValueFloor
    patterns({Sc, Mk, An, Fkv, IndexBy(20), EntityBy(20)}),                            // 19 ValueGrouping
    set_only({D::Value, D::Bool, D::AttributeName, D::FailureKind, D::Positional, D::NodeIndex, D::EdgeIndex,
              D::GroupIndex, D::EdgeEndpointRole}),                                    // 20 GroupKeyDomain
    set_only({D::NodeIndex, D::EdgeIndex}),                                            // 21 GroupMemberDomain
    RoleRow{},                                                                         // 22 no role
    patterns({Sc, An, IVal, INode, IAttr}),                                            // 23 IdentifierKindTest
    kScalarOrValueIndex,                                                               // 24 ValueLogarithm
    kScalarOrValueIndex,                                                               // 25 ValueMedian
    patterns({Sc, Mk, An, kIndexOfAny}),                                               // 26 ValueMode
    kArithmetic,                                                                       // 27 ValueModulo
    kArithmetic,                                                                       // 28 ValueMultiply
    kIdentifierArithmetic,                                                             // 29 ValueNegate
    with_set(patterns({Sc, An, IndexBy(30)}),
             {D::Positional, D::NodeIndex, D::AttributeName, D::Value, D::Bool, D::GroupIndex}),  // 30 ValueOrdering
    kArithmetic,                                                                       // 31 ValuePower
    kScalarOrValueIndex,                                                               // 32 ValueRound
    kScalarOrValueIndex,                                                               // 33 ValueScalar
    kScalarOrValueIndex,                                                               // 34 ScalarKindTest
    kIdentifierArithmetic,                                                             // 35 ValueSign
    with_set(patterns({Sc, Mk, An, IndexBy(36)}),
             {D::Value, D::Bool, D::AttributeName, D::Positional, D::NodeIndex, D::GroupIndex}),  // 36 EnsureSortable
    kScalarOrValueIndex,                                                               // 37 ValueSquareRoot
    patterns({Sc, An, IVal, INode, IGroup, IAttr}),                                    // 38 ValueString
    kArithmetic,                                                                       // 39 ValueSubtract
    patterns({Sc, IAttr, IGroup, INode, IPos, IVal}),                                  // 40 TransitionTo<AttributeName>
    patterns({An, Sc, IGroup, INode, IPos, IVal}),                 // 41 TransitionTo<IndexValue<AttributeName>>
    patterns({Mk, Sc, IVal}),                                      // 42 TransitionTo<IndexValue<bool>>
    patterns({Fkv}),                                               // 43 TransitionTo<IndexValue<FailureKind>>
    patterns({I(D::FailureKind)}),                                 // 44 TransitionTo<FailureKindValue>
    patterns({An, Sc, IAttr, IPos, IVal}),                         // 45 TransitionTo<IndexValue<GroupIndex>>
    patterns({Sc, IVal, I(D::Bool)}),                              // 46 TransitionTo<Mask>
    patterns({An, Sc, IAttr, IPos, IVal}),                         // 47 TransitionTo<IndexValue<NodeIndex>>
    patterns({An, Sc, IAttr, IGroup, INode, IVal}),                // 48 TransitionTo<IndexValue<Positional>>
    patterns({An, Mk, IAttr, IGroup, INode, IPos, IVal, I(D::Bool)}),  // 49 TransitionTo<Scalar>
    patterns({An, Mk, Sc, IAttr, IGroup, INode, IPos, I(D::Bool)}),    // 50 TransitionTo<IndexValue<Value>>
}};

// Order has no meaning here, as contains() tests membership.
constexpr Domain kIndexDomains[] = {D::Value,      D::Bool,      D::AttributeName, D::FailureKind,     D::Positional,
                                    D::NodeIndex, D::EdgeIndex, D::GroupIndex,    D::EdgeEndpointRole};
// Unit is left out because it has a role of its own, which registry_admits_any_value() handles
// separately.
constexpr Domain kValueDomains[] = {D::Scalar, D::Mask, D::AttributeName, D::FailureValue, D::FailureKindValue};

template <std::size_t N>
bool contains(const Domain (&set)[N], const DomainDescriptor& d) {
  for (Domain x : set)
    if (domain(x) == d) return true;
  return false;
}

bool in_set(const RoleRow& row, const DomainDescriptor& d) {
  // Stops at set_count because the unused tail holds the enum's zero, which is Value and would
  // match by accident.
  for (std::uint8_t i = 0; i < row.set_count; ++i)
    if (domain(row.set[i]) == d) return true;
  return false;
}

// Roles that judge an expanded index by both of its parts. Other roles with a set refuse an
// expanded index even when both leaves are in the set.
bool pairs_leaf_by_leaf(RoleCode code) {
  return code == role::GroupKeyDomain || code == role::ValueOrdering || code == role::EnsureSortable;
}

bool entity_tree(const IndexDescriptor& tree) {
  // An entity reference must be over a plain node, edge or group index, so expanded trees are
  // refused before the set is read.
  return tree.kind() == IndexDescriptor::Kind::Domain && in_set(kRoles[role::EntityDomain], tree.domain());
}

bool pattern_admits(const Pattern& p, const ValueDescriptor& v) {
  switch (p.kind) {
    case PatternKind::ValueOf:
      return v.role == RoleKind::Value && v.domain == domain(p.domain);
    case PatternKind::IndexOf:
      // is() holds for plain domains alone, so an expanded index does not match. Testing the role
      // first also protects the dereference, since a plain value has no index.
      return v.role == RoleKind::Index && v.index->is(p.domain);
    case PatternKind::IndexOfAny:
      return v.role == RoleKind::Index && registry_admits_any_index(*v.index);
    case PatternKind::IndexAdmittedBy:
      // ValueGrouping holds IndexBy(20), for example. An index value over NodeIndex expanded by
      // EdgeIndex goes to GroupKeyDomain, which finds both leaves in its set and admits it.
      return v.role == RoleKind::Index && registry_admits_index(p.code, *v.index);
    case PatternKind::EntityReference:
      return v.role == RoleKind::EntityReference && entity_tree(*v.index);
    case PatternKind::EntityReferenceAdmittedBy:
      // The set alone is not enough: that of role 20 also holds domains such as Bool, which
      // entity_tree() rules out for references.
      return v.role == RoleKind::EntityReference && entity_tree(*v.index) && registry_admits_index(p.code, *v.index);
  }
  return false;
}

}  // namespace

bool registry_admits_any_index(const IndexDescriptor& index) {
  guard_level_stack();
  switch (index.kind()) {
    case IndexDescriptor::Kind::Domain:
      return contains(kIndexDomains, index.domain());
    case IndexDescriptor::Kind::Expanded:
      return registry_admits_any_index(index.parent()) && registry_admits_any_index(index.child());
    case IndexDescriptor::Kind::ExpandedParent:
      // The parent part of an expansion is refused alone and also inside a larger tree, because
      // the recursion above then fails.
      return false;
  }
  return false;
}

bool registry_admits_index(RoleCode code, const IndexDescriptor& index) {
  guard_level_stack();
  // The bound is tested before the row is read, so an unknown code gives false, as does a role
  // without a set.
  if (code >= kRoles.size() || !kRoles[code].has_set) return false;
  switch (index.kind()) {
    case IndexDescriptor::Kind::Domain:
      return in_set(kRoles[code], index.domain());
    case IndexDescriptor::Kind::Expanded:
      // For ValueOrdering, NodeIndex expanded by GroupIndex passes, while NodeIndex expanded by
      // EdgeIndex fails because EdgeIndex is not in that set.
      return pairs_leaf_by_leaf(code) && registry_admits_index(code, index.parent()) &&
             registry_admits_index(code, index.child());
    case IndexDescriptor::Kind::ExpandedParent:
      return false;
  }
  return false;
}

bool registry_admits_any_value(const ValueDescriptor& value) {
  switch (value.role) {
    case RoleKind::Value:
      return contains(kValueDomains, value.domain);
    case RoleKind::Index:
      return registry_admits_any_index(*value.index);
    case RoleKind::EntityReference:
      return entity_tree(*value.index);
    case RoleKind::Unit:
      // Units pass here, but no pattern kind covers the Unit role, so registry_admits_type()
      // refuses them for every code.
      return true;
  }
  return false;
}

bool registry_admits_type(RoleCode code, const ValueDescriptor& value) {
  if (code >= kRoles.size()) return false;
  const RoleRow& row = kRoles[code];
  // One match is enough, so pattern order does not affect the answer. Rows with a set and no
  // patterns, such as EntityDomain, refuse every value here, as does the empty row 22.
  for (std::uint8_t i = 0; i < row.pattern_count; ++i)
    if (pattern_admits(row.patterns[i], value)) return true;
  return false;
}

// Gives the index type that corresponds to a value type: Scalar gives Value and Mask gives Bool,
// while index values and entity references return a copy of the tree they carry. Units and failure
// values have no counterpart and give nullopt.
std::optional<IndexDescriptor> registry_type_lookup(const ValueDescriptor& value) {
  switch (value.role) {
    case RoleKind::Index:
    case RoleKind::EntityReference:
      return *value.index;
    case RoleKind::Unit:
      return std::nullopt;
    case RoleKind::Value:
      break;
  }
  if (value.domain == domain(D::Scalar)) return IndexDescriptor::of(D::Value);
  if (value.domain == domain(D::Mask)) return IndexDescriptor::of(D::Bool);
  if (value.domain == domain(D::AttributeName)) return IndexDescriptor::of(D::AttributeName);
  if (value.domain == domain(D::FailureKindValue)) return IndexDescriptor::of(D::FailureKind);
  return std::nullopt;
}

}  // namespace rozodudo::query
