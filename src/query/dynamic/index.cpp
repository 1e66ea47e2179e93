/*
 * Moves the index of a lane element between a compact handle, a view that borrows and an owned
 * copy, and hashes, compares, orders and prints it. Evaluation works on the handle, whose entity
 * addresses mean something only together with one graph state. Resolving against that state yields
 * the view, cloning the view yields the owned form, and locating runs the other way, failing when
 * the state lacks an entity. Nearly every function is a switch over the domain tag, with the
 * expanded domain recursing into a parent and an optional child. Equality and hashing must change
 * together, as must the numbered payload slots and the code that builds or reads them.
 */
#include "query/dynamic/index.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/fault.hpp"
#include "query/graph/reads.hpp"
#include "query/type_identity.hpp"

namespace rozodudo::query {

std::string_view index_domain_word(IndexDomain domain) {
  // Indexed by the numeric value of the domain, so the order must follow the enum: Edge is 2 and
  // picks the third entry. The lookup has no bounds check.
  static constexpr std::string_view kWords[] = {
      "positional index", "node index",      "edge index",              "group index",        "attribute-name index",
      "value index",      "boolean index",   "edge-endpoint-role index", "failure-kind index", "expanded index"};
  return kWords[static_cast<int>(domain)];
}

// The payload of the boxed domains, shared by copies and never changed.
struct IndexBox {
  // Starts at 1 for the handle that from_box returns, which takes the new box over without calling
  // retain.
  std::atomic<std::uint32_t> count{1};
  // The accessors below read these alternatives by position (0 name, 1 value, 2 failure kind, 3
  // pair), so reordering them means renumbering the accessors too.
  std::variant<AttributeName, Value, FailureKind, ExpandedIndex> payload;
};

// Relaxed order is enough because the caller already holds a reference, so the count cannot reach
// zero while it is being raised.
void DynIndex::retain_box() const { box()->count.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
// acquire-release order makes other threads' earlier uses of the box happen before the delete.
// Deleting an expanded box destroys its parent and child handles, which release their own boxes in
// turn.
void DynIndex::release_box() const {
  if (box()->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box();
}

DynIndex DynIndex::attribute(AttributeName name) {
  return from_box(IndexDomain::Attribute, new IndexBox{{1}, std::move(name)});
}
DynIndex DynIndex::value(Value value) {
  return from_box(IndexDomain::Value, new IndexBox{{1}, std::move(value)});
}
DynIndex DynIndex::failure_kind(FailureKind kind) { return from_box(IndexDomain::FailureKind, new IndexBox{{1}, kind}); }
// The box takes over both handles by move, so nesting an index that is itself boxed leaves that
// inner box's count unchanged.
DynIndex DynIndex::expanded(DynIndex parent, std::optional<DynIndex> child) {
  return from_box(IndexDomain::Expanded, new IndexBox{{1}, ExpandedIndex{std::move(parent), std::move(child)}});
}

// These four accessors require the matching boxed domain. box() reads word_ as a pointer without
// looking at the domain, and for an inline domain that word is a plain number, so callers switch
// on domain() first.
const AttributeName& DynIndex::attribute_name() const { return std::get<0>(box()->payload); }
const Value& DynIndex::value() const { return std::get<1>(box()->payload); }
const FailureKind& DynIndex::kind() const { return std::get<2>(box()->payload); }
const ExpandedIndex& DynIndex::pair() const { return std::get<3>(box()->payload); }

// address() ends here for every domain other than node, edge and group. It is declared noreturn,
// which is why address() has no return on that path.
void DynIndex::non_entity_address() { fault("registry admitted an entity reference over a non-entity index domain"); }

bool operator==(const DynIndex& a, const DynIndex& b) {
  if (a.domain() != b.domain()) return false;
  switch (a.domain()) {
    case IndexDomain::Positional:
      return a.position() == b.position();
    case IndexDomain::Node:
    case IndexDomain::Edge:
    case IndexDomain::Group:
      // Addresses are compared as bare numbers, so the answer is meaningful only for two indices
      // of the same graph state.
      return a.address() == b.address();
    case IndexDomain::Attribute:
      return a.attribute_name() == b.attribute_name();
    case IndexDomain::Value:
      return value_eq(a.value(), b.value());
    case IndexDomain::Bool:
      return a.boolean_value() == b.boolean_value();
    case IndexDomain::EndpointRole:
      return a.endpoint_role() == b.endpoint_role();
    case IndexDomain::FailureKind:
      return a.kind() == b.kind();
    case IndexDomain::Expanded: {
      const ExpandedIndex& x = a.pair();
      const ExpandedIndex& y = b.pair();
      // Once this passes, both children are present or both are absent, so testing x.child alone
      // is enough before reading *y.child.
      if (!(x.parent == y.parent) || x.child.has_value() != y.child.has_value()) return false;
      return !x.child || *x.child == *y.child;
    }
  }
  return false;
}

namespace {

// Adding the constant lets a zero word still alter what mix64 receives, so folding false or
// position 0 has an effect. The running hash is an input to each step, so the order of folds
// matters.
std::uint64_t fold(std::uint64_t h, std::uint64_t word) { return mix64(h ^ (word + 0x9e3779b97f4a7c15ULL)); }

// Mixes the text byte by byte, then closes with one fold, which is all that runs for an empty
// text. Reading unsigned char keeps bytes above 0x7F in 128..255 whatever the signedness of char,
// so hashes do not depend on it.
std::uint64_t fold_text(std::uint64_t h, std::string_view text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return fold(h, 0xFF);
}

// Numbers hash as doubles so that Int 1 and Float 1.0, which are equal, agree.
std::uint64_t fold_number(std::uint64_t h, double d) {
  // -0.0 compares equal to 0.0 but has a different sign bit. The assignment leaves positive zero
  // for both, so their bits agree.
  if (d == 0.0) d = 0.0;
  // Every NaN is replaced by one bit pattern, so the sign and payload bits of a NaN do not reach
  // the hash.
  std::uint64_t bits = std::isnan(d) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(d);
  return fold(fold(h, 0), bits);
}

// Folds a kind tag and then the payload. Int and Float share tag 0 through fold_number, while the
// other kinds have their own: Bool true folds 2 then 1, and Int 1 folds 0 then the bits of 1.0.
std::uint64_t fold_value(std::uint64_t h, const ValueRef& v) {
  switch (v.kind()) {
    case ValueKind::Int:
      // Integers beyond 2^53 can round to the same double. They then share a hash, which costs a
      // collision and leaves equality to tell them apart.
      return fold_number(h, static_cast<double>(v.as_int()));
    case ValueKind::Float:
      return fold_number(h, v.as_float());
    case ValueKind::String:
      return fold_text(fold(h, 1), v.text());
    case ValueKind::Bool:
      return fold(fold(h, 2), v.as_bool());
    case ValueKind::DateTime: {
      DateTime t = v.as_datetime();
      std::uint64_t w[2];
      static_assert(sizeof(DateTime) <= sizeof(w));
      // Zeroing both words first gives fixed contents to the bytes the copy does not reach when
      // the type is smaller than 16 bytes. Without it, equal values could hash differently.
      std::memset(w, 0, sizeof(w));
      std::memcpy(w, &t, sizeof(t));
      return fold(fold(fold(h, 3), w[0]), w[1]);
    }
    case ValueKind::Duration: {
      Duration d = v.as_duration();
      std::uint64_t w[2];
      static_assert(sizeof(Duration) <= sizeof(w));
      std::memset(w, 0, sizeof(w));
      std::memcpy(w, &d, sizeof(d));
      return fold(fold(fold(h, 4), w[0]), w[1]);
    }
    case ValueKind::Null:
      return fold(h, 5);
  }
  return h;
}

// Must treat integers and texts just as fold_view does, so that an attribute name hashes alike in
// lane form and in a view.
std::uint64_t fold_identifier(std::uint64_t h, const Identifier& id) {
  return id.is_int() ? fold(h, static_cast<std::uint64_t>(id.as_int())) : fold_text(h, id.as_string());
}

std::uint64_t fold_index(std::uint64_t h, const DynIndex& index) {
  // The domain goes in first, so position 1 and boolean true start from different states although
  // both then fold the word 1.
  h = fold(h, static_cast<std::uint64_t>(index.domain()));
  switch (index.domain()) {
    case IndexDomain::Positional:
      return fold(h, index.position());
    case IndexDomain::Node:
    case IndexDomain::Edge:
    case IndexDomain::Group:
      return fold(h, index.address());
    case IndexDomain::Attribute:
      return fold_identifier(h, index.attribute_name());
    case IndexDomain::Value:
      return fold_value(h, value_view(index.value()));
    case IndexDomain::Bool:
      return fold(h, index.boolean_value());
    case IndexDomain::EndpointRole:
      return fold(h, static_cast<std::uint64_t>(index.endpoint_role()));
    case IndexDomain::FailureKind:
      // One word of the identifier is enough for agreement with equality: equal identifiers have
      // equal hi words, and kinds that share it merely collide.
      return fold(h, index.kind().identifier.hi);
    case IndexDomain::Expanded: {
      const ExpandedIndex& pair = index.pair();
      h = fold_index(h, pair.parent);
      // Folding the presence flag separates a pair without a child from one with a child before
      // any child word is added.
      h = fold(h, pair.child.has_value());
      return pair.child ? fold_index(h, *pair.child) : h;
    }
  }
  return h;
}

template <class Id, class Val>
using Resolved = ResolvedIndex<Id, Val>;

DynIndexView make_view(IndexDomain domain, DynIndexView::Payload payload) {
  return DynIndexView{domain, std::move(payload)};
}

// The counterpart of fold_index for views. Nodes and groups fold their identifiers and edges their
// tag and offset instead of addresses, so for entities this hash does not match the lane-form
// hash. The two must not be mixed in one table.
std::uint64_t fold_view(std::uint64_t h, const DynIndexView& index) {
  h = fold(h, static_cast<std::uint64_t>(index.domain));
  switch (index.domain) {
    case IndexDomain::Positional:
      return fold(h, index.position());
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      return index.identifier().is_int() ? fold(h, static_cast<std::uint64_t>(index.identifier().as_int()))
                                         : fold_text(h, index.identifier().text());
    case IndexDomain::Edge:
      return fold(fold(h, index.edge().tag), index.edge().offset);
    case IndexDomain::Value:
      return fold_value(h, index.value());
    case IndexDomain::Bool:
      return fold(h, index.boolean_value());
    case IndexDomain::EndpointRole:
      return fold(h, static_cast<std::uint64_t>(index.endpoint_role()));
    case IndexDomain::FailureKind:
      return fold(h, index.kind().identifier.hi);
    case IndexDomain::Expanded: {
      const auto& pair = index.pair();
      h = fold_view(h, pair.parent);
      h = fold(h, pair.child.has_value());
      return pair.child ? fold_view(h, *pair.child) : h;
    }
  }
  return h;
}

}  // namespace

// Repeats by hand what fold_index does for a value index: same seed, same domain word, same
// fold_value. A lookup by bare value thus lands on the hash of DynIndex::value for an equal value.
// Changing the seed or the domain step in one place means changing it in the other.
std::uint64_t hash_scalar_value(const ValueRef& value) {
  return fold_value(fold(0x2545F4914F6CDD1DULL, static_cast<std::uint64_t>(IndexDomain::Value)), value);
}

std::uint64_t hash_dyn_index_view(const DynIndexView& index) { return fold_view(0x2545F4914F6CDD1DULL, index); }

std::uint64_t hash_dyn_index(const DynIndex& index) {
  // Entity indices, the common case, take one multiply-fold.
  if (index.domain() == IndexDomain::Node) return mix64(index.address() ^ 0x51ED2701ULL);
  // Nodes nested inside an expanded pair do pass through here. That causes no disagreement, since
  // a bare node and an expanded index differ in domain and are not equal.
  return fold_index(0x2545F4914F6CDD1DULL, index);
}

// Looks entities up in the graph and wraps the other payloads. Attribute names are borrowed from
// the index's box, so a view must not outlive the index it came from.
DynIndexView resolve_dyn_index(const DynIndex& index, const GraphState& graph) {
  const IndexDomain d = index.domain();
  switch (d) {
    case IndexDomain::Positional:
      return make_view(d, index.position());
    case IndexDomain::Node:
      // in_place_index names the payload slot outright instead of leaving the choice to the
      // variant's converting constructor. Slot 1 is the identifier, 3 the value and 7 the boxed
      // pair, as the accessors of ResolvedIndex expect.
      return make_view(d, DynIndexView::Payload(std::in_place_index<1>, node_key_at(graph, index.address())));
    case IndexDomain::Edge:
      return make_view(d, edge_index_at(graph, index.address()));
    case IndexDomain::Group:
      return make_view(d, DynIndexView::Payload(std::in_place_index<1>, group_index_at(graph, index.address())));
    case IndexDomain::Attribute:
      return make_view(d, DynIndexView::Payload(std::in_place_index<1>, IdentifierRef::borrowed(index.attribute_name())));
    case IndexDomain::Value:
      return make_view(d, DynIndexView::Payload(std::in_place_index<3>, value_view(index.value())));
    case IndexDomain::Bool:
      return make_view(d, index.boolean_value());
    case IndexDomain::EndpointRole:
      return make_view(d, index.endpoint_role());
    case IndexDomain::FailureKind:
      return make_view(d, index.kind());
    case IndexDomain::Expanded: {
      const ExpandedIndex& pair = index.pair();
      ResolvedPair<IdentifierRef, ValueRef> resolved{resolve_dyn_index(pair.parent, graph), std::nullopt};
      if (pair.child) resolved.child = resolve_dyn_index(*pair.child, graph);
      return make_view(d, DynIndexView::Payload(std::in_place_index<7>, std::move(resolved)));
    }
  }
  // All ten domains return above, so this is reached only with a tag outside the enum.
  fault("registry admitted an unknown dynamic index domain");
}

// Copies what the view refers to into owned identifiers and values, recursing through pairs. Both
// forms share one payload layout, so the slot numbers stay the same, and the remaining domains
// hold plain data that is passed across as it is.
DynIndexOwned clone_dyn_index_owned(const DynIndexView& view) {
  using P = DynIndexOwned::Payload;
  switch (view.domain) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      return DynIndexOwned{view.domain, P(std::in_place_index<1>, key_into_owned(view.identifier()))};
    case IndexDomain::Value:
      return DynIndexOwned{view.domain, P(std::in_place_index<3>, value_ref_to_owned(view.value()))};
    case IndexDomain::Expanded: {
      const auto& pair = view.pair();
      ResolvedPair<Identifier, Value> owned{clone_dyn_index_owned(pair.parent), std::nullopt};
      if (pair.child) owned.child = clone_dyn_index_owned(*pair.child);
      return DynIndexOwned{view.domain, P(std::in_place_index<7>, std::move(owned))};
    }
    case IndexDomain::Positional:
      return DynIndexOwned{view.domain, view.position()};
    case IndexDomain::Edge:
      return DynIndexOwned{view.domain, view.edge()};
    case IndexDomain::Bool:
      return DynIndexOwned{view.domain, view.boolean_value()};
    case IndexDomain::EndpointRole:
      return DynIndexOwned{view.domain, view.endpoint_role()};
    case IndexDomain::FailureKind:
      return DynIndexOwned{view.domain, view.kind()};
  }
  fault("registry admitted an unknown dynamic index domain");
}

DynIndexOwned resolve_dyn_index_owned(const DynIndex& index, const GraphState& graph) {
  // The view is a temporary that lasts until the clone has returned, and index outlives it, so the
  // borrowed texts are still there while they are copied.
  return clone_dyn_index_owned(resolve_dyn_index(index, graph));
}

// Borrows identifiers from the owned index, which must therefore outlive the view. A pair cannot
// be borrowed whole, because its parts have different types in the two forms, so a new pair of
// views is built.
DynIndexView view_dyn_index_owned(const DynIndexOwned& owned) {
  using P = DynIndexView::Payload;
  switch (owned.domain) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      return DynIndexView{owned.domain, P(std::in_place_index<1>, IdentifierRef::borrowed(owned.identifier()))};
    case IndexDomain::Value:
      return DynIndexView{owned.domain, P(std::in_place_index<3>, value_view(owned.value()))};
    case IndexDomain::Expanded: {
      const auto& pair = owned.pair();
      ResolvedPair<IdentifierRef, ValueRef> view{view_dyn_index_owned(pair.parent), std::nullopt};
      if (pair.child) view.child = view_dyn_index_owned(*pair.child);
      return DynIndexView{owned.domain, P(std::in_place_index<7>, std::move(view))};
    }
    case IndexDomain::Positional:
      return DynIndexView{owned.domain, owned.position()};
    case IndexDomain::Edge:
      return DynIndexView{owned.domain, owned.edge()};
    case IndexDomain::Bool:
      return DynIndexView{owned.domain, owned.boolean_value()};
    case IndexDomain::EndpointRole:
      return DynIndexView{owned.domain, owned.endpoint_role()};
    case IndexDomain::FailureKind:
      return DynIndexView{owned.domain, owned.kind()};
  }
  fault("registry admitted an unknown dynamic index domain");
}

// Turns identifiers back into addresses of the given state, which may differ from the state the
// index was resolved in. Domains that name no entity convert without consulting the graph.
std::optional<DynIndex> locate_dyn_index(const DynIndexOwned& index, const GraphState& graph) {
  switch (index.domain) {
    case IndexDomain::Node: {
      auto address = find_node_address(graph, IdentifierRef::borrowed(index.identifier()));
      if (!address) return std::nullopt;
      return DynIndex::node(*address);
    }
    case IndexDomain::Edge: {
      auto address = edge_address_of(graph, index.edge());
      if (!address) return std::nullopt;
      return DynIndex::edge(address->value);
    }
    case IndexDomain::Group: {
      auto address = resolve_group_address(graph, IdentifierRef::borrowed(index.identifier()));
      if (!address) return std::nullopt;
      return DynIndex::group(*address);
    }
    case IndexDomain::Positional:
      return DynIndex::positional(index.position());
    case IndexDomain::Attribute:
      return DynIndex::attribute(index.identifier());
    case IndexDomain::Value:
      return DynIndex::value(index.value());
    case IndexDomain::Bool:
      return DynIndex::boolean(index.boolean_value());
    case IndexDomain::EndpointRole:
      return DynIndex::role(index.endpoint_role());
    case IndexDomain::FailureKind:
      return DynIndex::failure_kind(index.kind());
    case IndexDomain::Expanded: {
      const auto& pair = index.pair();
      auto parent = locate_dyn_index(pair.parent, graph);
      if (!parent) return std::nullopt;
      std::optional<DynIndex> child;
      if (pair.child) {
        child = locate_dyn_index(*pair.child, graph);
        // A child that cannot be found makes the whole pair unfound. Passing the empty optional on
        // would instead build a parent-only pair, which is a different index.
        if (!child) return std::nullopt;
      }
      return DynIndex::expanded(std::move(*parent), std::move(child));
    }
  }
  return std::nullopt;
}

namespace {

// Appends to out without clearing it, so nested pairs build up in one string. A pair of positions
// 2 and 5 prints as child(2, 5), and the same pair without its child as parent(2).
template <class Id, class Val>
void display(const ResolvedIndex<Id, Val>& index, std::string& out) {
  switch (index.domain) {
    case IndexDomain::Positional:
      out += std::to_string(index.position());
      return;
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      identifier_display(index.identifier(), out);
      return;
    case IndexDomain::Edge:
      edge_index_display(index.edge(), out);
      return;
    case IndexDomain::Value:
      value_display(index.value(), out);
      return;
    case IndexDomain::Bool:
      out += index.boolean_value() ? "true" : "false";
      return;
    case IndexDomain::EndpointRole:
      out += index.endpoint_role() == EndpointRole::Source ? "source" : "target";
      return;
    case IndexDomain::FailureKind:
      out += index.kind().name;
      return;
    case IndexDomain::Expanded: {
      const auto& pair = index.pair();
      out += pair.child ? "child(" : "parent(";
      display(pair.parent, out);
      if (pair.child) {
        out += ", ";
        display(*pair.child, out);
      }
      out += ')';
      return;
    }
  }
}

}  // namespace

void display_dyn_index(const DynIndexOwned& index, std::string& out) { display(index, out); }
void display_dyn_index(const DynIndexView& index, std::string& out) { display(index, out); }

std::string dyn_index_to_string(const DynIndexOwned& index) {
  std::string out;
  display(index, out);
  return out;
}

void debug_dyn_index(const DynIndexOwned& index, std::string& out) {
  // Indexed by the numeric domain, so the names must keep the order of the enum.
  static constexpr std::string_view kVariants[] = {"Positional", "Node", "Edge", "Group", "Attribute",
                                                   "Value", "Bool", "EndpointRole", "FailureKind", "Expanded"};
  out += kVariants[static_cast<int>(index.domain)];
  out += '(';
  switch (index.domain) {
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      out += identifier_debug(index.identifier());
      break;
    case IndexDomain::Value:
      out += value_debug(index.value());
      break;
    case IndexDomain::Edge:
      out += edge_index_debug(index.edge());
      break;
    case IndexDomain::Expanded: {
      const auto& pair = index.pair();
      // For a pair whose parent is position 3 and which has no child, the full result is
      // Expanded(DynExpandedOwned { parent: Positional(3), child: None }).
      out += "DynExpandedOwned { parent: ";
      debug_dyn_index(pair.parent, out);
      out += ", child: ";
      if (pair.child) {
        out += "Some(";
        debug_dyn_index(*pair.child, out);
        out += ')';
      } else {
        out += "None";
      }
      out += " }";
      break;
    }
    case IndexDomain::EndpointRole:
      out += index.endpoint_role() == EndpointRole::Source ? "Source" : "Target";
      break;
    default:
      // Positions, booleans and failure kinds have no separate debug form here and reuse the
      // display text inside the parentheses.
      display(index, out);
  }
  out += ')';
}

namespace {

template <class Id, class Val>
bool resolved_eq(const ResolvedIndex<Id, Val>& a, const ResolvedIndex<Id, Val>& b) {
  if (a.domain != b.domain) return false;
  switch (a.domain) {
    case IndexDomain::Positional:
      return a.position() == b.position();
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      // Entities are compared by identifier, not by address, so unlike the lane-form operator this
      // can compare indices resolved from different states.
      return a.identifier() == b.identifier();
    case IndexDomain::Edge:
      return a.edge() == b.edge();
    case IndexDomain::Value:
      return value_eq(a.value(), b.value());
    case IndexDomain::Bool:
      return a.boolean_value() == b.boolean_value();
    case IndexDomain::EndpointRole:
      return a.endpoint_role() == b.endpoint_role();
    case IndexDomain::FailureKind:
      return a.kind() == b.kind();
    case IndexDomain::Expanded: {
      const auto& x = a.pair();
      const auto& y = b.pair();
      if (!resolved_eq(x.parent, y.parent) || x.child.has_value() != y.child.has_value()) return false;
      return !x.child || resolved_eq(*x.child, *y.child);
    }
  }
  return false;
}

}  // namespace

bool operator==(const DynIndexOwned& a, const DynIndexOwned& b) { return resolved_eq(a, b); }
bool dyn_index_view_eq(const DynIndexView& a, const DynIndexView& b) { return resolved_eq(a, b); }

namespace {

// Tags 0, 1, 3, 4, 5 and 6: positions, nodes, groups, attribute names, values
// and booleans order; edges, endpoint roles and failure kinds do not.
constexpr unsigned kOrderableDomains = 123;

// These overloads hide the differences between the two forms, member against accessor and one pair
// type against the other, so that orderable and same_domain are written once.
IndexDomain domain_of(const DynIndexView& index) { return index.domain; }
IndexDomain domain_of(const DynIndex& index) { return index.domain(); }
// The pointer refers into the pair itself, and null stands for an absent child.
const DynIndexView* child_of(const ResolvedPair<IdentifierRef, ValueRef>& pair) {
  return pair.child ? &*pair.child : nullptr;
}
const DynIndex* child_of(const ExpandedIndex& pair) { return pair.child ? &*pair.child : nullptr; }

template <class Index>
bool orderable(const Index& index) {
  // Recurses into parents but walks children in a loop, so a long chain of children does not
  // deepen the call stack.
  const Index* at = &index;
  while (domain_of(*at) == IndexDomain::Expanded) {
    const auto& pair = at->pair();
    if (!orderable(pair.parent)) return false;
    at = child_of(pair);
    if (!at) return true;
  }
  // Tests the bit at the domain's tag. Value is 5, and 123 >> 5 is 3, whose low bit is 1, so it
  // orders. Edge is 2, and 123 >> 2 is 30, whose low bit is 0, so it does not.
  return (kOrderableDomains >> static_cast<unsigned>(domain_of(*at))) & 1u;
}

// Parents first, then children; an absent child matches any.
template <class Index>
bool same_domain(const Index& a, const Index& b) {
  const Index* x = &a;
  const Index* y = &b;
  while (domain_of(*x) == IndexDomain::Expanded) {
    if (domain_of(*y) != IndexDomain::Expanded) return false;
    if (!same_domain(x->pair().parent, y->pair().parent)) return false;
    x = child_of(x->pair());
    y = child_of(y->pair());
    // This makes the relation non-transitive: a parent-only pair matches both a pair with a node
    // child and one with a value child, yet those two do not match each other. Comparing every
    // index with a single sample therefore proves less when that sample lacks a child.
    if (!x || !y) return true;
  }
  return domain_of(*x) == domain_of(*y);
}

}  // namespace

bool is_orderable_dyn_index(const DynIndexView& index) { return orderable(index); }
bool is_orderable_dyn_index(const DynIndex& index) { return orderable(index); }
bool same_dyn_index_domain(const DynIndexView& a, const DynIndexView& b) { return same_domain(a, b); }
bool same_dyn_index_domain(const DynIndex& a, const DynIndex& b) { return same_domain(a, b); }

void resolve_index_slice(const GraphState& graph, std::span<const DynIndex> indices, std::vector<DynIndexOwned>& out) {
  // The size already in out is counted because the results are appended after existing entries.
  out.reserve(out.size() + indices.size());
  for (const DynIndex& index : indices) out.push_back(resolve_dyn_index_owned(index, graph));
}

namespace {

PartialOrder order_of(std::strong_ordering o) {
  return o < 0 ? PartialOrder::Less : o > 0 ? PartialOrder::Greater : PartialOrder::Equal;
}

PartialOrder compare_identifiers(const IdentifierRef& a, const IdentifierRef& b) {
  // An integer identifier and a text one have no order between them, so 7 and "7" are
  // incomparable.
  if (a.is_int() != b.is_int()) return PartialOrder::Incomparable;
  if (a.is_int()) return order_of(a.as_int() <=> b.as_int());
  // Texts order character by character, so "10" comes before "9", while the integers 9 and 10
  // order by number.
  return order_of(a.text().compare(b.text()) <=> 0);
}

}  // namespace

PartialOrder compare_dyn_index(const DynIndexView& a, const DynIndexView& b) {
  // Orderability is checked through the whole of both indices first, so an edge child makes two
  // pairs incomparable even if their parents already differ. The domain test covers this level,
  // and nested levels are tested by the recursive calls.
  if (!is_orderable_dyn_index(a) || !is_orderable_dyn_index(b) || a.domain != b.domain)
    return PartialOrder::Incomparable;
  switch (a.domain) {
    case IndexDomain::Positional:
      return order_of(a.position() <=> b.position());
    case IndexDomain::Node:
    case IndexDomain::Group:
    case IndexDomain::Attribute:
      return compare_identifiers(a.identifier(), b.identifier());
    case IndexDomain::Value:
      return value_partial_cmp(a.value(), b.value());
    case IndexDomain::Bool:
      return order_of(a.boolean_value() <=> b.boolean_value());
    case IndexDomain::Expanded: {
      const auto& x = a.pair();
      const auto& y = b.pair();
      PartialOrder parents = compare_dyn_index(x.parent, y.parent);
      // Incomparable parents are returned here as well, so children are consulted only when the
      // parents are equal.
      if (parents != PartialOrder::Equal) return parents;
      if (!x.child && !y.child) return PartialOrder::Equal;
      // A pair without a child sorts before the pairs with the same parent that have one. With
      // positions, the order runs parent(2), child(2, 0), child(2, 5), parent(3).
      if (!x.child) return PartialOrder::Less;
      if (!y.child) return PartialOrder::Greater;
      return compare_dyn_index(*x.child, *y.child);
    }
    default:
      return PartialOrder::Incomparable;
  }
}

}  // namespace rozodudo::query
