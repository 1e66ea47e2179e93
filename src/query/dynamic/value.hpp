#pragma once
// The value of a lane element, in one of six roles: a scalar (its text may borrow
// from the record), an attribute name, an index value, a reference to a node or
// edge of the record, a failure value, a failure kind. DynValueOwned is its owned
// twin: literals, results and failure payloads hold it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/quorvel/datatypes/edge_index.hpp"
#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/value.hpp"
#include "core/result.hpp"
#include "query/boxed.hpp"
#include "query/dynamic/index.hpp"
#include "query/error/failure.hpp"

namespace rozodudo {
struct GraphState;
}  // namespace rozodudo

namespace rozodudo::query {


enum class ValueRole : std::uint8_t {
  Scalar = 0,
  Attribute = 1,
  Index = 2,
  EntityReference = 3,
  Failure = 4,
  FailureKind = 5,
};

// A node or edge of the record in address form, with the view it was read from.
struct EntityRef {
  DynIndex index;
  const GraphState* graph = nullptr;
};

class DynValue {
 public:
  using Payload = std::variant<ValueRef, IdentifierRef, Boxed<DynIndexView>, EntityRef, FailureRef, FailureKind>;

  DynValue() = default;
  static DynValue scalar(ValueRef value) { return DynValue(Payload(std::in_place_index<0>, std::move(value))); }
  static DynValue attribute(IdentifierRef name) { return DynValue(Payload(std::in_place_index<1>, std::move(name))); }
  static DynValue index(DynIndexView view) { return DynValue(Payload(std::in_place_index<2>, std::move(view))); }
  static DynValue entity(EntityRef ref) { return DynValue(Payload(std::in_place_index<3>, std::move(ref))); }
  static DynValue failure(FailureRef f) { return DynValue(Payload(std::in_place_index<4>, std::move(f))); }
  static DynValue failure_kind(FailureKind k) { return DynValue(Payload(std::in_place_index<5>, k)); }

  ValueRole role() const { return static_cast<ValueRole>(p_.index()); }
  const Payload& payload() const { return p_; }
  const ValueRef& as_scalar() const { return std::get<0>(p_); }
  const IdentifierRef& as_attribute() const { return std::get<1>(p_); }
  const DynIndexView& as_index() const { return *std::get<2>(p_); }
  const EntityRef& as_entity() const { return std::get<3>(p_); }
  const FailureRef& as_failure() const { return std::get<4>(p_); }
  const FailureKind& as_failure_kind() const { return std::get<5>(p_); }

 private:
  explicit DynValue(Payload p) : p_(std::move(p)) {}
  Payload p_;
};

enum class EntityKind : std::uint8_t { Node = 0, Edge = 1, Group = 2 };

// A resolved entity reference: the entity kind and its user-visible index.
struct DynEntityReference {
  EntityKind kind = EntityKind::Node;
  std::variant<Identifier, EdgeIndex> index;
};

class DynValueOwned {
 public:
  using Payload =
      std::variant<Value, Identifier, Boxed<DynIndexOwned>, DynEntityReference, FailureRef, FailureKind>;

  DynValueOwned() = default;
  static DynValueOwned scalar(Value v) { return DynValueOwned(Payload(std::in_place_index<0>, std::move(v))); }
  static DynValueOwned attribute(Identifier n) { return DynValueOwned(Payload(std::in_place_index<1>, std::move(n))); }
  static DynValueOwned index(DynIndexOwned i) { return DynValueOwned(Payload(std::in_place_index<2>, std::move(i))); }
  static DynValueOwned entity(DynEntityReference r) { return DynValueOwned(Payload(std::in_place_index<3>, std::move(r))); }
  static DynValueOwned failure(FailureRef f) { return DynValueOwned(Payload(std::in_place_index<4>, std::move(f))); }
  static DynValueOwned failure_kind(FailureKind k) { return DynValueOwned(Payload(std::in_place_index<5>, k)); }

  ValueRole role() const { return static_cast<ValueRole>(p_.index()); }
  const Payload& payload() const { return p_; }
  const Value& as_scalar() const { return std::get<0>(p_); }
  const Identifier& as_attribute() const { return std::get<1>(p_); }
  const DynIndexOwned& as_index() const { return *std::get<2>(p_); }
  const DynEntityReference& as_entity() const { return std::get<3>(p_); }
  const FailureRef& as_failure() const { return std::get<4>(p_); }
  const FailureKind& as_failure_kind() const { return std::get<5>(p_); }

 private:
  explicit DynValueOwned(Payload p) : p_(std::move(p)) {}
  Payload p_;
};

// "scalar", "attribute", the index domain word, "node entity reference", "edge
// entity reference", "failure", "failure kind".
std::string_view dyn_value_role_word(ValueRole role, IndexDomain domain);
std::string_view dyn_value_role_word(const DynValue& value);

// Texts copied, indices resolved and owned, entity references resolved through
// the view they carry.
DynValueOwned dyn_value_to_owned(const DynValue& value);
DynEntityReference dyn_entity_reference_of(const EntityRef& ref);

// The lane form of an owned value for one record, borrowing its texts; an entity
// reference is located in the record (a missing one is an UnresolvedIndex
// failure named after `operation`).
Result<DynValue, FailureRef> locate_argument_value(const DynValueOwned& value, const GraphState& graph,
                                                   std::string_view operation);

// Same role and payload; two failure values stop the call.
bool dyn_value_owned_eq(const DynValueOwned& a, const DynValueOwned& b);

// The text of a value in messages and plans.
void dyn_value_display(const DynValueOwned& value, std::string& out);
void dyn_value_display(const DynValue& value, std::string& out);
// Role name with payload: Scalar(Int(1)), Attribute(String("a")), ...
std::string dyn_value_debug(const DynValueOwned& value);

void write_piece(std::string& out, const DynValueOwned& value);
void write_piece(std::string& out, const DynIndexOwned& index);

}  // namespace rozodudo::query
