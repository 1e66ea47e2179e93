#pragma once
// Runtime descriptors: what an expression's lanes and a call's arguments are,
// without any variable. The registry matches them against kernel templates; the
// texts of OperationNotApplicable describe them.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/dynamic/index.hpp"
#include "query/element/arity.hpp"
#include "query/registry/domains.hpp"

namespace rozodudo::query {

class DynValueOwned;

// A tree: a plain domain, an expanded (parent, child) pair, or the parent part of
// an expansion. Subtrees are immutable and shared; equality is structural.
class IndexDescriptor {
 public:
  enum class Kind : std::uint8_t { Domain = 0, Expanded = 1, ExpandedParent = 2 };

  IndexDescriptor() : IndexDescriptor(query::domain(Domain::Positional)) {}
  IndexDescriptor(DomainDescriptor d) : kind_(Kind::Domain), domain_(d) {}
  static IndexDescriptor of(Domain d) { return IndexDescriptor(query::domain(d)); }
  static IndexDescriptor expanded(IndexDescriptor parent, IndexDescriptor child);
  static IndexDescriptor expanded_parent(IndexDescriptor parent);

  Kind kind() const { return kind_; }
  const DomainDescriptor& domain() const { return domain_; }
  const IndexDescriptor& parent() const { return *parent_; }
  const IndexDescriptor& child() const { return *child_; }
  bool is(Domain d) const { return kind_ == Kind::Domain && domain_ == query::domain(d); }

  friend bool operator==(const IndexDescriptor& a, const IndexDescriptor& b);

 private:
  Kind kind_;
  DomainDescriptor domain_;
  std::shared_ptr<const IndexDescriptor> parent_;
  std::shared_ptr<const IndexDescriptor> child_;
};

enum class RoleKind : std::uint8_t { Value = 0, Index = 1, EntityReference = 2, Unit = 3 };

// The value type of a lane: a plain value of `domain`, an index value or entity
// reference over `index`, or no value (unit lanes).
struct ValueDescriptor {
  DomainDescriptor domain;
  RoleKind role = RoleKind::Value;
  std::optional<IndexDescriptor> index;

  static ValueDescriptor value(Domain d) { return {query::domain(d), RoleKind::Value, std::nullopt}; }
  static ValueDescriptor index_value(IndexDescriptor i) {
    return {query::domain(Domain::IndexValueDescriptor), RoleKind::Index, std::move(i)};
  }
  static ValueDescriptor entity_reference(IndexDescriptor i) {
    return {query::domain(Domain::EntityReferenceDescriptor), RoleKind::EntityReference, std::move(i)};
  }
  static ValueDescriptor unit() { return {query::domain(Domain::Unit), RoleKind::Unit, std::nullopt}; }

  friend bool operator==(const ValueDescriptor& a, const ValueDescriptor& b);
};

struct ShapeDescriptor {
  bool indexed = false;
  IndexDescriptor index;  // meaningful when indexed
  ValueDescriptor value;

  static ShapeDescriptor bare(ValueDescriptor v) { return {false, IndexDescriptor(), std::move(v)}; }
  static ShapeDescriptor indexed_by(IndexDescriptor i, ValueDescriptor v) { return {true, std::move(i), std::move(v)}; }

  friend bool operator==(const ShapeDescriptor& a, const ShapeDescriptor& b);
};

// One lane, or one group layer around the descriptor of each group's lane.
class LaneDescriptor {
 public:
  LaneDescriptor() = default;
  static LaneDescriptor lane(ShapeDescriptor shape, Arity arity);
  static LaneDescriptor group(IndexDescriptor member, IndexDescriptor key, LaneDescriptor payload);

  bool is_group() const { return group_; }
  const ShapeDescriptor& shape() const { return shape_; }
  Arity arity() const { return arity_; }
  const IndexDescriptor& member() const { return member_; }
  const IndexDescriptor& key() const { return key_; }
  const LaneDescriptor& payload() const { return *payload_; }
  // The lane below every group layer.
  const LaneDescriptor& innermost() const;

  friend bool operator==(const LaneDescriptor& a, const LaneDescriptor& b);

 private:
  bool group_ = false;
  ShapeDescriptor shape_;
  Arity arity_ = Arity::Ordered;
  IndexDescriptor member_;
  IndexDescriptor key_;
  std::shared_ptr<const LaneDescriptor> payload_;
};

// Where a value argument's values come from, and its policy for elements it does
// not cover (none, drop, or replace by another value argument).
struct ValueArgumentDescriptor {
  enum class Missing : std::uint8_t { None = 0, Drop = 1, Replace = 2 };
  std::variant<ValueDescriptor, LaneDescriptor> source;  // literal, or values from an expression
  Missing missing = Missing::None;
  std::shared_ptr<const ValueArgumentDescriptor> replacement;

  bool is_literal() const { return source.index() == 0; }
  const ValueDescriptor& literal() const { return std::get<0>(source); }
  const LaneDescriptor& lane() const { return std::get<1>(source); }
  // The value descriptor of the source: the literal's, or that of the lane below
  // all group layers.
  const ValueDescriptor& value_descriptor() const;
};

struct FieldArg {
  DomainDescriptor type;
};
struct SelectorArg {
  DomainDescriptor type;
};
using ArgumentDescriptor = std::variant<ValueArgumentDescriptor, FieldArg, SelectorArg, LaneDescriptor>;

// The descriptor of an owned value's role: Scalar and AttributeName plain values,
// IndexValueDescriptor and EntityReferenceDescriptor with their trees,
// FailureValue and FailureKindValue.
ValueDescriptor dyn_value_descriptor(const DynValueOwned& value);
// The domain tree of an index: a domain per plain index, Expanded or
// ExpandedParent (no child) for a pair.
IndexDescriptor dyn_index_domain_descriptor(const DynIndexView& index);
IndexDescriptor dyn_index_domain_descriptor(const DynIndexOwned& index);

// "an ordered Mask values indexed by NodeIndex", "a single-element bare values of
// unit values", "a group of {} members keyed by {} containing {}".
void describe_lane(const LaneDescriptor& lane, std::string& out);
// "{} values", "{} index values", "{} entity references", "unit values".
void describe_value_type(const ValueDescriptor& value, std::string& out);
// A type's short name, "{} expanded by {}", "{} expansion sources".
void describe_index_domain(const IndexDescriptor& index, std::string& out);
void write_argument_descriptor(const ArgumentDescriptor& argument, std::string& out);
void write_value_argument_descriptor(const ValueArgumentDescriptor& argument, std::string& out);

}  // namespace rozodudo::query
