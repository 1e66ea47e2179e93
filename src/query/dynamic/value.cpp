/*
 * Packs a lane value into a role, a kind byte and a small payload, and converts it to and from an
 * owned form that needs no graph state. Numbers, times and entity addresses sit in place, while
 * owned texts, index views, failures and failure kinds sit in reference-counted boxes. The readers
 * trust the role and do not check it, so callers look at role() first. Owning a value replaces an
 * entity's address with its key or edge index; locating an argument looks that up in a given state
 * and fails when it is absent. Hashing, equality and printing choose their rule by role as well.
 */
#include "query/dynamic/value.hpp"

#include <atomic>

#include "core/fault.hpp"
#include "query/error/causes.hpp"
#include "query/graph/reads.hpp"

namespace rozodudo::query {

// The count starts at 1 for the value that creates the box. It is atomic because copies of a value
// may be dropped on different threads, and the destructor is virtual because release_box deletes
// through this base.
struct ValueBox {
  std::atomic<std::uint32_t> count{1};
  virtual ~ValueBox() = default;
};

namespace {
struct TextBox final : ValueBox {
  explicit TextBox(std::string t) : text(std::move(t)) {}
  std::string text;
};
struct IndexViewBox final : ValueBox {
  explicit IndexViewBox(DynIndexView v) : view(std::move(v)) {}
  DynIndexView view;
};
struct FailureBox final : ValueBox {
  explicit FailureBox(FailureRef f) : failure(std::move(f)) {}
  FailureRef failure;
};
struct KindBox final : ValueBox {
  explicit KindBox(FailureKind k) : kind(k) {}
  FailureKind kind;
};
}  // namespace

// Relaxed order is enough: the caller already holds a reference, so the box cannot go away
// meanwhile. The value must have a box.
void DynValue::retain_box() const { box_->count.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub gives the count before the subtraction, so 1 marks the last holder. With two holders
// the calls see 2 and then 1, and the second deletes. The acquire-release order makes the other
// holders' use of the box happen before the delete.
void DynValue::release_box() const {
  if (box_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
}

void DynValue::text_too_long() { fault("a lane value holds texts of at most 4 GiB"); }

// A borrowed text stays borrowed, so its characters must outlive the value and its copies; an
// owned text moves into a box. The other kinds are stored in place.
DynValue DynValue::scalar(ValueRef value) {
  DynValue v(ValueRole::Scalar, value.kind());
  switch (value.kind()) {
    case ValueKind::String: {
      auto& text = std::get<MaybeOwnedText>(value);
      // The size is checked before it is narrowed to 32 bits, where a longer text would lose its
      // upper bits.
      check_text_size(text.view().size());
      if (text.is_borrowed()) {
        const std::string_view view = text.view();
        v.p_.text = view.data();
        v.size_ = static_cast<std::uint32_t>(view.size());
      } else {
        // The pointer is taken from the string inside the box, after the move: a short std::string
        // keeps its characters within itself, so a pointer taken earlier would be left behind.
        auto* box = new TextBox(std::move(text).into_owned());
        v.box_ = box;
        v.p_.text = box->text.data();
        v.size_ = static_cast<std::uint32_t>(box->text.size());
      }
      break;
    }
    case ValueKind::Int:
      v.p_.i = value.as_int();
      break;
    case ValueKind::Float:
      v.p_.f = value.as_float();
      break;
    case ValueKind::Bool:
      v.p_.b = value.as_bool();
      break;
    case ValueKind::DateTime:
      v.p_.dt = value.as_datetime();
      break;
    case ValueKind::Duration:
      v.p_.du = value.as_duration();
      break;
    // The kind alone says Null, and no payload is written.
    case ValueKind::Null:
      break;
  }
  return v;
}

// A text is lent even when this value owns it in a box, so the result must not outlive the value.
// The role must be Scalar, because the kind byte means something else under other roles.
ValueRef DynValue::as_scalar() const {
  switch (scalar_kind()) {
    case ValueKind::String:
      return ValueRef::borrowed_text(std::string_view(p_.text, size_));
    case ValueKind::Int:
      return ValueRef(p_.i);
    case ValueKind::Float:
      return ValueRef(p_.f);
    case ValueKind::Bool:
      return ValueRef(p_.b);
    case ValueKind::DateTime:
      return ValueRef(p_.dt);
    case ValueKind::Duration:
      return ValueRef(p_.du);
    case ValueKind::Null:
      break;
  }
  return ValueRef();
}

// The kind byte holds an IdentifierKind for this role, so the ValueKind given to the constructor
// is overwritten on both paths.
DynValue DynValue::attribute(IdentifierRef name) {
  DynValue v(ValueRole::Attribute, ValueKind::String);
  if (name.is_int()) {
    v.kind_ = static_cast<std::uint8_t>(IdentifierKind::Int);
    v.p_.i = name.as_int();
    return v;
  }
  v.kind_ = static_cast<std::uint8_t>(IdentifierKind::String);
  auto& text = std::get<MaybeOwnedText>(name);
  check_text_size(text.view().size());
  if (text.is_borrowed()) {
    v.p_.text = text.view().data();
    v.size_ = static_cast<std::uint32_t>(text.view().size());
  } else {
    auto* box = new TextBox(std::move(text).into_owned());
    v.box_ = box;
    v.p_.text = box->text.data();
    v.size_ = static_cast<std::uint32_t>(box->text.size());
  }
  return v;
}

// As with scalars, a text name is lent from the value, whether the characters are borrowed or
// boxed.
IdentifierRef DynValue::as_attribute() const {
  if (kind_ == static_cast<std::uint8_t>(IdentifierKind::Int)) return IdentifierRef(p_.i);
  return IdentifierRef::borrowed_text(std::string_view(p_.text, size_));
}

// The view moves into a box, but texts it borrows remain borrowed and must be kept alive by their
// owner.
DynValue DynValue::index(DynIndexView view) {
  DynValue v(ValueRole::Index, ValueKind::Null);
  v.box_ = new IndexViewBox(std::move(view));
  return v;
}

// The cast is unchecked, so the role must be Index. The reference lasts as long as some value
// holds the box.
const DynIndexView& DynValue::as_index() const { return static_cast<const IndexViewBox*>(box_)->view; }

// No box is needed: the index domain goes into the kind byte, and the address and state pointer
// into the payload. The state is not owned and must outlive the value.
DynValue DynValue::entity(EntityRef ref) {
  DynValue v(ValueRole::EntityReference, ValueKind::Null);
  v.kind_ = static_cast<std::uint8_t>(ref.index.domain());
  v.p_.entity = {ref.index.address(), ref.graph};
  return v;
}

// The index is rebuilt from the domain and the address. A domain that is neither Node nor Edge is
// read as Group.
EntityRef DynValue::as_entity() const {
  const auto domain = static_cast<IndexDomain>(kind_);
  const std::uint32_t address = p_.entity.address;
  DynIndex index = domain == IndexDomain::Node   ? DynIndex::node(address)
                   : domain == IndexDomain::Edge ? DynIndex::edge(address)
                                                 : DynIndex::group(address);
  return EntityRef{std::move(index), p_.entity.graph};
}

DynValue DynValue::failure(FailureRef f) {
  DynValue v(ValueRole::Failure, ValueKind::Null);
  v.box_ = new FailureBox(std::move(f));
  return v;
}

const FailureRef& DynValue::as_failure() const { return static_cast<const FailureBox*>(box_)->failure; }

DynValue DynValue::failure_kind(FailureKind k) {
  DynValue v(ValueRole::FailureKind, ValueKind::Null);
  v.box_ = new KindBox(k);
  return v;
}

const FailureKind& DynValue::as_failure_kind() const { return static_cast<const KindBox*>(box_)->kind; }

// The domain is read only for the Index and EntityReference roles.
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
      // The domain is a filler here, since the roles that reach this branch ignore it.
      return dyn_value_role_word(value.role(), IndexDomain::Positional);
  }
}

// Reads the entity's key or edge index from the state the reference is bound to, so ref.graph must
// not be null. The result no longer depends on an address, which has a meaning only within a
// state.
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

// Borrowed texts are copied, and an entity reference is turned into its key, so the result can be
// kept after the source lane and its state are gone.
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

namespace {

// The failure carries the index that was not found and the name of the operation that asked for
// it.
FailureRef unresolved(std::string_view operation, IndexDomain domain, DynIndexOwned::Payload payload) {
  return new_failure<UnresolvedIndexCause>(operation, DynIndexOwned{domain, std::move(payload)});
}

}  // namespace

Result<std::uint32_t, FailureRef> resolve_edge_address(const GraphState& graph, const EdgeIndex& edge,
                                                       std::string_view operation) {
  if (auto address = edge_address_of(graph, edge)) return address->value;
  return Err{unresolved(operation, IndexDomain::Edge, edge)};
}

// Looks up the address of an owned index. An expanded index is resolved part by part, and the
// failure names the part that is missing: when parent node "a" exists and child node "b" does not,
// it reports Node "b", not the pair.
Result<DynIndex, FailureRef> locate_index(const DynIndexOwned& index, const GraphState& graph,
                                          std::string_view operation) {
  using P = DynIndexOwned::Payload;
  switch (index.domain) {
    case IndexDomain::Node:
      if (auto address = find_node_address(graph, IdentifierRef::borrowed(index.identifier())))
        return DynIndex::node(*address);
      return Err{unresolved(operation, index.domain, P(std::in_place_index<1>, index.identifier()))};
    case IndexDomain::Edge: {
      auto address = resolve_edge_address(graph, index.edge(), operation);
      if (!address.ok()) return Err{std::move(address).error()};
      return DynIndex::edge(address.value());
    }
    case IndexDomain::Group:
      if (auto address = find_group(graph.groups, index.identifier())) return DynIndex::group(address->value);
      return Err{unresolved(operation, index.domain, P(std::in_place_index<1>, index.identifier()))};
    case IndexDomain::Expanded: {
      const auto& pair = index.pair();
      auto parent = locate_index(pair.parent, graph, operation);
      // The parent is settled first, so when both parts are missing the parent's failure is the
      // one returned.
      if (!parent.ok()) return parent;
      std::optional<DynIndex> child;
      if (pair.child) {
        auto located = locate_index(*pair.child, graph, operation);
        if (!located.ok()) return located;
        child = std::move(located).value();
      }
      return DynIndex::expanded(std::move(parent).value(), std::move(child));
    }
    default:
      // The other domains need no lookup.
      return *locate_dyn_index(index, graph);
  }
}

// Scalars, attributes and indices become views of `value`, which must therefore outlive the
// result. Of the roles, only an entity reference is looked up in the graph; an index passes
// through without a check that it exists.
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
      // Indexed by EntityKind, so the order must follow that enum.
      static constexpr IndexDomain kDomains[] = {IndexDomain::Node, IndexDomain::Edge, IndexDomain::Group};
      const DynEntityReference& ref = value.as_entity();
      // The zero payload only fills the place until the next two lines put in the edge index or
      // the identifier.
      DynIndexOwned index{kDomains[static_cast<int>(ref.kind)], std::uint64_t{0}};
      if (const auto* edge = std::get_if<EdgeIndex>(&ref.index)) index.payload = *edge;
      else index.payload.emplace<1>(std::get<Identifier>(ref.index));
      auto located = locate_index(index, graph, operation);
      if (!located.ok()) return Err{std::move(located).error()};
      // The address was found in this state, so the reference is bound to the same one.
      return DynValue::entity(EntityRef{std::move(located).value(), &graph});
    }
    case ValueRole::Failure:
      return DynValue::failure(value.as_failure());
    case ValueRole::FailureKind:
      return DynValue::failure_kind(value.as_failure_kind());
  }
  fault("registry admitted an unknown dynamic value role");
}

std::uint64_t hash_dyn_value(const DynValue& value) {
  // The role seeds the hash, so that the same payload under two roles, such as a text as scalar
  // and as attribute, starts from different states.
  std::uint64_t h = mix64(static_cast<std::uint64_t>(value.role()) + 0x9e3779b97f4a7c15ULL);
  // Each word is mixed with the state so far, so the order of the folded words counts.
  auto fold = [&h](std::uint64_t word) { h = mix64(h ^ (word + 0x9e3779b97f4a7c15ULL)); };
  auto fold_text = [&](std::string_view text) {
    std::uint64_t t = 0xcbf29ce484222325ULL;
    // Reading the bytes as unsigned char gives the same hash whether or not plain char is signed.
    for (unsigned char c : text) t = (t ^ c) * 0x100000001b3ULL;
    fold(t);
    fold(0xFF);
  };
  switch (value.role()) {
    case ValueRole::Scalar: {
      // The index hash of the value domain holds the scalar rule; reuse it.
      fold(hash_scalar_value(value.as_scalar()));
      break;
    }
    case ValueRole::Attribute: {
      const IdentifierRef name = value.as_attribute();
      if (name.is_int()) fold(static_cast<std::uint64_t>(name.as_int()));
      else fold_text(name.text());
      break;
    }
    case ValueRole::Index:
      fold(hash_dyn_index_view(value.as_index()));
      break;
    case ValueRole::EntityReference: {
      const EntityRef ref = value.as_entity();
      // The state's own address takes part, so references to one entity through two states hash
      // apart, and the hash holds only while the process runs.
      fold(reinterpret_cast<std::uintptr_t>(ref.graph));
      fold(hash_dyn_index(ref.index));
      break;
    }
    // Nothing of the failure itself is folded in, so failures share one hash.
    case ValueRole::Failure:
      break;
    case ValueRole::FailureKind:
      // Only the high word of the identifier is used; kinds that agree in it collide and have to
      // be told apart by equality.
      fold(value.as_failure_kind().identifier.hi);
      break;
  }
  return h;
}

// Values of different roles are unequal, which also lets the cases below read both sides by one
// role. Two failures cannot be compared and fault, while a failure against another role is simply
// false.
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
      // The kind is compared too, because a node and a group may carry the same identifier.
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

// The payload's type separates edges from the rest. The kind is not written, so a node and a group
// with the same key print alike.
void display_entity(const DynEntityReference& ref, std::string& out) {
  if (const auto* edge = std::get_if<EdgeIndex>(&ref.index)) {
    edge_index_display(*edge, out);
  } else {
    identifier_display(std::get<Identifier>(ref.index), out);
  }
}

}  // namespace

// The text is appended and `out` is not cleared, so callers can build a longer message piece by
// piece.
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
      // A lane value holds only an address, so the key is read from its state first; the text then
      // matches that of the owned form.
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

// The role's name wraps the content, so values that display alike can still be told apart. A node
// reference with key k comes out as EntityReference(DynEntityReference(Node(k))), where k stands
// for the identifier's debug text.
std::string dyn_value_debug(const DynValueOwned& value) {
  // Indexed by the role's number, so the names must keep the order of ValueRole.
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
      // Closes the kind and DynEntityReference; the parenthesis of the role is closed after the
      // switch.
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

// Both overloads append the display form, so the piece does not show the role.
void write_piece(std::string& out, const DynValueOwned& value) { dyn_value_display(value, out); }
void write_piece(std::string& out, const DynIndexOwned& index) { display_dyn_index(index, out); }

}  // namespace rozodudo::query
