/*
 * Builds descriptor trees from dynamic values and indices, compares them by structure and renders
 * them as message text. Index trees are the base: value descriptors may hold one, shapes combine
 * an index with a value, and lanes hold a shape or wrap another lane in a group layer, so
 * comparison and rendering descend in that order. The writers append to the caller's string
 * without clearing it, which lets them nest into one sentence. Which fields carry meaning depends
 * on a kind, role or flag, so that is tested before a subtree is dereferenced.
 */
#include "query/registry/descriptor.hpp"

#include "core/fault.hpp"
#include "query/expressions/depth.hpp"
#include "query/dynamic/value.hpp"

namespace rozodudo::query {

IndexDescriptor IndexDescriptor::expanded(IndexDescriptor parent, IndexDescriptor child) {
  // The default constructor leaves domain_ as Positional. It keeps that value here without
  // meaning, since equality and is() look at kind_ first.
  IndexDescriptor d;
  d.kind_ = Kind::Expanded;
  d.parent_ = std::make_shared<const IndexDescriptor>(std::move(parent));
  d.child_ = std::make_shared<const IndexDescriptor>(std::move(child));
  return d;
}

IndexDescriptor IndexDescriptor::expanded_parent(IndexDescriptor parent) {
  IndexDescriptor d;
  // child_ stays null for this kind, so child() must not be called before kind() has been checked.
  d.kind_ = Kind::ExpandedParent;
  d.parent_ = std::make_shared<const IndexDescriptor>(std::move(parent));
  return d;
}

bool operator==(const IndexDescriptor& a, const IndexDescriptor& b) {
  guard_level_stack();
  // The cases below switch on a's kind alone, and dereferencing b's subtrees relies on b having
  // the same one.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case IndexDescriptor::Kind::Domain:
      return a.domain_ == b.domain_;
    case IndexDescriptor::Kind::Expanded:
      return *a.parent_ == *b.parent_ && *a.child_ == *b.child_;
    case IndexDescriptor::Kind::ExpandedParent:
      return *a.parent_ == *b.parent_;
  }
  return false;
}

bool operator==(const ValueDescriptor& a, const ValueDescriptor& b) {
  // Two empty index optionals compare equal and an empty one differs from a filled one; filled
  // ones are compared as trees.
  return a.domain == b.domain && a.role == b.role && a.index == b.index;
}

bool operator==(const ShapeDescriptor& a, const ShapeDescriptor& b) {
  if (a.indexed != b.indexed || !(a.value == b.value)) return false;
  // An unindexed shape's index is a placeholder, so it takes no part in equality.
  return !a.indexed || a.index == b.index;
}

LaneDescriptor LaneDescriptor::lane(ShapeDescriptor shape, Arity arity) {
  LaneDescriptor d;
  d.shape_ = std::move(shape);
  d.arity_ = arity;
  return d;
}

LaneDescriptor LaneDescriptor::group(IndexDescriptor member, IndexDescriptor key, LaneDescriptor payload) {
  LaneDescriptor d;
  d.group_ = true;
  d.member_ = std::move(member);
  d.key_ = std::move(key);
  d.payload_ = std::make_shared<const LaneDescriptor>(std::move(payload));
  return d;
}

const LaneDescriptor& LaneDescriptor::innermost() const {
  // group() sets group_ and payload_ together, so the loop has a payload to follow. A lane under
  // two group layers takes two steps; a plain lane takes none and returns this object. The result
  // refers into this descriptor's tree.
  const LaneDescriptor* d = this;
  while (d->group_) d = d->payload_.get();
  return *d;
}

bool operator==(const LaneDescriptor& a, const LaneDescriptor& b) {
  if (a.group_ != b.group_) return false;
  if (a.group_) return a.member_ == b.member_ && a.key_ == b.key_ && *a.payload_ == *b.payload_;
  return a.shape_ == b.shape_ && a.arity_ == b.arity_;
}

const ValueDescriptor& ValueArgumentDescriptor::value_descriptor() const {
  if (is_literal()) return literal();
  return lane().innermost().shape().value;
}

namespace {

// Indexed by the numeric value of IndexDomain, so the entries must stay in that enum's order.
// Expanded is handled before the lookup.
constexpr Domain kIndexDomains[] = {Domain::Positional, Domain::NodeIndex,  Domain::EdgeIndex,
                                    Domain::GroupIndex, Domain::AttributeName, Domain::Value,
                                    Domain::Bool,       Domain::EdgeEndpointRole, Domain::FailureKind};

template <class Id, class Val>
IndexDescriptor index_descriptor_of(const ResolvedIndex<Id, Val>& index) {
  if (index.domain != IndexDomain::Expanded) return IndexDescriptor::of(kIndexDomains[static_cast<int>(index.domain)]);
  const auto& pair = index.pair();
  // A pair of a node index and an edge index gives Expanded(NodeIndex, EdgeIndex) on the line
  // below; without the edge part it gives ExpandedParent(NodeIndex) here.
  if (!pair.child) return IndexDescriptor::expanded_parent(index_descriptor_of(pair.parent));
  return IndexDescriptor::expanded(index_descriptor_of(pair.parent), index_descriptor_of(*pair.child));
}

}  // namespace

IndexDescriptor dyn_index_domain_descriptor(const DynIndexView& index) { return index_descriptor_of(index); }
IndexDescriptor dyn_index_domain_descriptor(const DynIndexOwned& index) { return index_descriptor_of(index); }

ValueDescriptor dyn_value_descriptor(const DynValueOwned& value) {
  switch (value.role()) {
    case ValueRole::Scalar:
      return ValueDescriptor::value(Domain::Scalar);
    case ValueRole::Attribute:
      return ValueDescriptor::value(Domain::AttributeName);
    case ValueRole::Index:
      return ValueDescriptor::index_value(index_descriptor_of(value.as_index()));
    case ValueRole::EntityReference: {
      // Ordered by the numeric entity kind: 0 node, 1 edge, 2 group.
      static constexpr Domain kEntity[] = {Domain::NodeIndex, Domain::EdgeIndex, Domain::GroupIndex};
      return ValueDescriptor::entity_reference(IndexDescriptor::of(kEntity[static_cast<int>(value.as_entity().kind)]));
    }
    case ValueRole::Failure:
      return ValueDescriptor::value(Domain::FailureValue);
    case ValueRole::FailureKind:
      return ValueDescriptor::value(Domain::FailureKindValue);
  }
  fault("registry admitted an unknown dynamic value role");
}

void describe_index_domain(const IndexDescriptor& index, std::string& out) {
  guard_level_stack();
  switch (index.kind()) {
    case IndexDescriptor::Kind::Domain:
      out += short_type_name(index.domain().name);
      return;
    case IndexDescriptor::Kind::Expanded:
      describe_index_domain(index.parent(), out);
      // Nothing marks nesting, so (A by B) by C and A by (B by C) both read "A expanded by B
      // expanded by C". operator== tells such trees apart.
      out += " expanded by ";
      describe_index_domain(index.child(), out);
      return;
    case IndexDescriptor::Kind::ExpandedParent:
      describe_index_domain(index.parent(), out);
      out += " expansion sources";
      return;
  }
}

void describe_value_type(const ValueDescriptor& value, std::string& out) {
  switch (value.role) {
    case RoleKind::Value:
      out += short_type_name(value.domain.name);
      out += " values";
      return;
    case RoleKind::Index:
      // This role and EntityReference need a filled index, which index_value() and
      // entity_reference() supply.
      describe_index_domain(*value.index, out);
      out += " index values";
      return;
    case RoleKind::EntityReference:
      describe_index_domain(*value.index, out);
      out += " entity references";
      return;
    case RoleKind::Unit:
      out += "unit values";
      return;
  }
}

void describe_lane(const LaneDescriptor& lane, std::string& out) {
  if (lane.is_group()) {
    out += "a group of ";
    describe_index_domain(lane.member(), out);
    out += " members keyed by ";
    describe_index_domain(lane.key(), out);
    out += " containing ";
    describe_lane(lane.payload(), out);
    return;
  }
  out += arity_word(lane.arity());
  if (!lane.shape().indexed) {
    out += " bare values of ";
    describe_value_type(lane.shape().value, out);
    return;
  }
  out += ' ';
  describe_value_type(lane.shape().value, out);
  out += " indexed by ";
  describe_index_domain(lane.shape().index, out);
}

void write_value_argument_descriptor(const ValueArgumentDescriptor& argument, std::string& out) {
  if (argument.is_literal()) {
    out += "a literal of ";
    describe_value_type(argument.literal(), out);
  } else {
    out += "values from ";
    describe_lane(argument.lane(), out);
  }
  switch (argument.missing) {
    case ValueArgumentDescriptor::Missing::None:
      break;
    case ValueArgumentDescriptor::Missing::Drop:
      out += " dropping missing values";
      break;
    case ValueArgumentDescriptor::Missing::Replace:
      out += " replacing missing values with ";
      // Recurses, so replacement must be set when missing is Replace. A scalar literal as the
      // replacement adds "a literal of Scalar values" here.
      write_value_argument_descriptor(*argument.replacement, out);
      break;
  }
}

void write_argument_descriptor(const ArgumentDescriptor& argument, std::string& out) {
  // The case numbers are positions in the ArgumentDescriptor variant, so reordering its
  // alternatives means renumbering these.
  switch (argument.index()) {
    case 0:
      write_value_argument_descriptor(std::get<0>(argument), out);
      return;
    case 1:
      out += "a field of type ";
      out += short_type_name(std::get<1>(argument).type.name);
      return;
    case 2:
      out += "a selector of type ";
      out += short_type_name(std::get<2>(argument).type.name);
      return;
    default:
      describe_lane(std::get<3>(argument), out);
      return;
  }
}

}  // namespace rozodudo::query
