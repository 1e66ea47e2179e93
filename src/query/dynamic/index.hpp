#pragma once
// The index of a lane element, in one of ten domains, and its three forms: the
// lane form (entities as 32-bit addresses of the state under evaluation), the
// resolved view (entities as identifiers whose text may borrow) and the owned
// form (what failures and results keep).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/quorvel/state/address.hpp"
#include "query/boxed.hpp"
#include "query/error/kind.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {


enum class IndexDomain : std::uint8_t {
  Positional = 0,
  Node = 1,
  Edge = 2,
  Group = 3,
  Attribute = 4,
  Value = 5,
  Bool = 6,
  EndpointRole = 7,
  FailureKind = 8,
  Expanded = 9,
};

enum class EndpointRole : std::uint8_t { Source = 0, Target = 1 };

// "positional index", "node index", ..., "expanded index".
std::string_view index_domain_word(IndexDomain domain);

struct ExpandedIndex;

// The lane form: small and cheap to copy, compare and hash while lanes flow.
class DynIndex {
 public:
  using Payload = std::variant<std::uint64_t, NodeAddress, EdgeAddress, GroupAddress, Boxed<AttributeName>,
                               Boxed<Value>, bool, EndpointRole, Boxed<FailureKind>, Boxed<ExpandedIndex>>;

  DynIndex() : p_(std::uint64_t{0}) {}
  static DynIndex positional(std::uint64_t position) { return DynIndex(Payload(position)); }
  static DynIndex node(std::uint32_t address) { return DynIndex(Payload(NodeAddress{address})); }
  static DynIndex edge(std::uint32_t address) { return DynIndex(Payload(EdgeAddress{address})); }
  static DynIndex group(std::uint32_t address) { return DynIndex(Payload(GroupAddress{address})); }
  static DynIndex attribute(AttributeName name) {
    return DynIndex(Payload(std::in_place_index<4>, std::move(name)));
  }
  static DynIndex value(Value value) { return DynIndex(Payload(std::in_place_index<5>, std::move(value))); }
  static DynIndex boolean(bool b) { return DynIndex(Payload(b)); }
  static DynIndex role(EndpointRole r) { return DynIndex(Payload(r)); }
  static DynIndex failure_kind(FailureKind k) { return DynIndex(Payload(std::in_place_index<8>, k)); }
  static DynIndex expanded(DynIndex parent, std::optional<DynIndex> child);

  IndexDomain domain() const { return static_cast<IndexDomain>(p_.index()); }
  const Payload& payload() const { return p_; }

  std::uint64_t position() const { return std::get<0>(p_); }
  // The address of a node, edge or group index.
  std::uint32_t address() const;
  const AttributeName& attribute_name() const { return *std::get<4>(p_); }
  const Value& value() const { return *std::get<5>(p_); }
  bool boolean_value() const { return std::get<6>(p_); }
  EndpointRole endpoint_role() const { return std::get<7>(p_); }
  const FailureKind& kind() const { return *std::get<8>(p_); }
  const ExpandedIndex& pair() const { return *std::get<9>(p_); }

  // Same domain and payload: addresses by number, identifiers as identifiers,
  // values by value equality, kinds by identifier, pairs part by part.
  friend bool operator==(const DynIndex& a, const DynIndex& b);

 private:
  explicit DynIndex(Payload p) : p_(std::move(p)) {}
  Payload p_;
};

struct ExpandedIndex {
  DynIndex parent;
  std::optional<DynIndex> child;
};

// The hash of a lane-form index, agreeing with its equality (Int 1 and Float 1.0
// of the value domain hash alike).
std::uint64_t hash_dyn_index(const DynIndex& index);
struct DynIndexHash {
  std::size_t operator()(const DynIndex& index) const { return hash_dyn_index(index); }
};

template <class Id, class Val>
struct ResolvedPair;

// The resolved forms. `Id` is the identifier of node, group and attribute-name
// indices, `Val` the value of the value domain.
template <class Id, class Val>
struct ResolvedIndex {
  using Payload = std::variant<std::uint64_t, Id, EdgeIndex, Val, bool, EndpointRole, FailureKind,
                               Boxed<ResolvedPair<Id, Val>>>;
  IndexDomain domain = IndexDomain::Positional;
  Payload payload = std::uint64_t{0};

  std::uint64_t position() const { return std::get<0>(payload); }
  const Id& identifier() const { return std::get<1>(payload); }
  const EdgeIndex& edge() const { return std::get<2>(payload); }
  const Val& value() const { return std::get<3>(payload); }
  bool boolean_value() const { return std::get<4>(payload); }
  EndpointRole endpoint_role() const { return std::get<5>(payload); }
  const FailureKind& kind() const { return std::get<6>(payload); }
  const ResolvedPair<Id, Val>& pair() const { return *std::get<7>(payload); }
};

template <class Id, class Val>
struct ResolvedPair {
  ResolvedIndex<Id, Val> parent;
  std::optional<ResolvedIndex<Id, Val>> child;
};

using DynIndexView = ResolvedIndex<IdentifierRef, ValueRef>;
using DynIndexOwned = ResolvedIndex<Identifier, Value>;

// Entities become their identifiers through the view; a node, edge or group the
// view does not hold stops with "Node must exist." (and its siblings).
DynIndexView resolve_dyn_index(const DynIndex& index, const GraphState& graph);
DynIndexOwned clone_dyn_index_owned(const DynIndexView& view);
DynIndexOwned resolve_dyn_index_owned(const DynIndex& index, const GraphState& graph);
DynIndexView view_dyn_index_owned(const DynIndexOwned& owned);

// The text of an index: positions as decimals, identifiers (texts quoted), edge
// indices, values, "true"/"false", "source"/"target", kind names,
// "child({}, {})" and "parent({})".
// The lane form of an owned index in a state: nodes, edges and groups looked up
// by their identifiers; none when the state does not hold one of them.
std::optional<DynIndex> locate_dyn_index(const DynIndexOwned& index, const GraphState& graph);

void display_dyn_index(const DynIndexOwned& index, std::string& out);
void display_dyn_index(const DynIndexView& index, std::string& out);
std::string dyn_index_to_string(const DynIndexOwned& index);
// Variant name with payload: Node(Int(7)), Expanded(DynExpandedOwned { parent: .., child: .. }).
void debug_dyn_index(const DynIndexOwned& index, std::string& out);

bool operator==(const DynIndexOwned& a, const DynIndexOwned& b);

bool is_orderable_dyn_index(const DynIndexView& index);
bool same_dyn_index_domain(const DynIndexView& a, const DynIndexView& b);
// Less, Equal, Greater or Incomparable; pairs of different or unorderable domains
// are incomparable.
PartialOrder compare_dyn_index(const DynIndexView& a, const DynIndexView& b);

}  // namespace rozodudo::query
