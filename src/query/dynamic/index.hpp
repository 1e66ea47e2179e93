#pragma once
// The index of a lane element, in one of ten domains, and its three forms: the
// lane form (entities as 32-bit addresses of the state under evaluation), the
// resolved view (entities as identifiers whose text may borrow) and the owned
// form (what failures and results keep).
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>
#include <variant>
#include <utility>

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
struct IndexBox;
template <class Id, class Val>
struct ResolvedIndex;

// The lane form: sixteen bytes, cheap to copy, compare and hash while lanes
// flow. Positions, addresses, booleans and roles are held inline; attribute
// names, values, failure kinds and expanded pairs in an immutable shared box.
class DynIndex {
 public:
  DynIndex() = default;
  DynIndex(const DynIndex& other) noexcept : domain_(other.domain_), small_(other.small_), address_(other.address_), word_(other.word_) {
    retain();
  }
  DynIndex(DynIndex&& other) noexcept
      : domain_(other.domain_), small_(other.small_), address_(other.address_), word_(other.word_) {
    other.domain_ = IndexDomain::Positional;
  }
  DynIndex& operator=(const DynIndex& other) noexcept {
    if (this != &other) {
      DynIndex copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  DynIndex& operator=(DynIndex&& other) noexcept {
    if (this != &other) {
      release();
      domain_ = other.domain_;
      small_ = other.small_;
      address_ = other.address_;
      word_ = other.word_;
      other.domain_ = IndexDomain::Positional;
    }
    return *this;
  }
  ~DynIndex() { release(); }

  static DynIndex positional(std::uint64_t position) { return DynIndex(IndexDomain::Positional, 0, 0, position); }
  static DynIndex node(std::uint32_t address) { return DynIndex(IndexDomain::Node, 0, address, 0); }
  static DynIndex edge(std::uint32_t address) { return DynIndex(IndexDomain::Edge, 0, address, 0); }
  static DynIndex group(std::uint32_t address) { return DynIndex(IndexDomain::Group, 0, address, 0); }
  static DynIndex boolean(bool b) { return DynIndex(IndexDomain::Bool, b, 0, 0); }
  static DynIndex role(EndpointRole r) { return DynIndex(IndexDomain::EndpointRole, static_cast<std::uint8_t>(r), 0, 0); }
  static DynIndex attribute(AttributeName name);
  static DynIndex value(Value value);
  static DynIndex failure_kind(FailureKind kind);
  static DynIndex expanded(DynIndex parent, std::optional<DynIndex> child);

  IndexDomain domain() const { return domain_; }
  // Overwrites this index in place with an entity address (no temporary on hot paths).
  void set_entity(IndexDomain domain, std::uint32_t address) {
    release();
    domain_ = domain;
    address_ = address;
  }

  std::uint64_t position() const { return word_; }
  // The address of a node, edge or group index.
  std::uint32_t address() const {
    if (domain_ == IndexDomain::Node || domain_ == IndexDomain::Edge || domain_ == IndexDomain::Group) [[likely]]
      return address_;
    non_entity_address();
  }
  const AttributeName& attribute_name() const;
  const Value& value() const;
  bool boolean_value() const { return small_ != 0; }
  EndpointRole endpoint_role() const { return static_cast<EndpointRole>(small_); }
  const FailureKind& kind() const;
  const ExpandedIndex& pair() const;

  // Same domain and payload: addresses by number, identifiers as identifiers,
  // values by value equality, kinds by identifier, pairs part by part.
  friend bool operator==(const DynIndex& a, const DynIndex& b);

 private:
  DynIndex(IndexDomain d, std::uint8_t small, std::uint32_t address, std::uint64_t word)
      : domain_(d), small_(small), address_(address), word_(word) {}
  static bool boxed(IndexDomain d) {
    return d == IndexDomain::Attribute || d == IndexDomain::Value || d == IndexDomain::FailureKind ||
           d == IndexDomain::Expanded;
  }
  IndexBox* box() const { return reinterpret_cast<IndexBox*>(word_); }
  static DynIndex from_box(IndexDomain d, IndexBox* box) {
    return DynIndex(d, 0, 0, reinterpret_cast<std::uint64_t>(box));
  }
  [[noreturn]] static void non_entity_address();
  void retain() const {
    if (boxed(domain_)) retain_box();
  }
  void release() const {
    if (boxed(domain_)) release_box();
  }
  void retain_box() const;
  void release_box() const;

  IndexDomain domain_ = IndexDomain::Positional;
  std::uint8_t small_ = 0;
  std::uint32_t address_ = 0;
  std::uint64_t word_ = 0;
};

struct ExpandedIndex {
  DynIndex parent;
  std::optional<DynIndex> child;
};

// The hash of a lane-form index, agreeing with its equality (Int 1 and Float 1.0
// of the value domain hash alike).
std::uint64_t hash_dyn_index(const DynIndex& index);
// The same rule over a resolved view (identifiers in place of addresses).
std::uint64_t hash_dyn_index_view(const ResolvedIndex<IdentifierRef, ValueRef>& index);

// The hash of a value-domain index holding the value, without building one.
std::uint64_t hash_scalar_value(const ValueRef& value);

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
// The same rule over views, comparing texts in place.
bool dyn_index_view_eq(const DynIndexView& a, const DynIndexView& b);

// Positions, nodes, groups, attribute names, values, booleans, and pairs whose
// parts all are; in the lane form or resolved.
bool is_orderable_dyn_index(const DynIndexView& index);
bool is_orderable_dyn_index(const DynIndex& index);
// One domain, pairs part by part (an absent child matches any child).
bool same_dyn_index_domain(const DynIndexView& a, const DynIndexView& b);
bool same_dyn_index_domain(const DynIndex& a, const DynIndex& b);

// Appends each lane index resolved and owned, in order.
void resolve_index_slice(const GraphState& graph, std::span<const DynIndex> indices, std::vector<DynIndexOwned>& out);
// Less, Equal, Greater or Incomparable; pairs of different or unorderable domains
// are incomparable.
PartialOrder compare_dyn_index(const DynIndexView& a, const DynIndexView& b);

}  // namespace rozodudo::query
