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
#include "core/quorvel/datatypes/datetime.hpp"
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

struct ValueBox;

// Thirty-two bytes moved by value through lanes: numbers, booleans, date-times,
// durations, integer names and borrowed texts are held inline; owned texts,
// index values, failures and failure kinds sit in a shared box, so copying is a
// reference count at most and moving never visits alternatives.
class DynValue {
 public:
  DynValue() = default;
  DynValue(const DynValue& other) noexcept : DynValue(other.bits()) { retain(); }
  DynValue(DynValue&& other) noexcept : DynValue(other.bits()) { other.box_ = nullptr; }
  DynValue& operator=(const DynValue& other) noexcept {
    if (this != &other) {
      DynValue copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  DynValue& operator=(DynValue&& other) noexcept {
    if (this != &other) {
      release();
      role_ = other.role_;
      kind_ = other.kind_;
      size_ = other.size_;
      p_ = other.p_;
      box_ = other.box_;
      other.box_ = nullptr;
    }
    return *this;
  }
  ~DynValue() { release(); }

  // A scalar; borrowed text stays borrowed, owned text moves into a box.
  static DynValue scalar(ValueRef value);
  // Scalars built straight from a column cell.
  static DynValue null_scalar() { return DynValue(ValueRole::Scalar, ValueKind::Null); }
  static DynValue scalar_int(std::int64_t value) {
    DynValue v(ValueRole::Scalar, ValueKind::Int);
    v.p_.i = value;
    return v;
  }
  static DynValue scalar_float(double value) {
    DynValue v(ValueRole::Scalar, ValueKind::Float);
    v.p_.f = value;
    return v;
  }
  static DynValue scalar_bool(bool value) {
    DynValue v(ValueRole::Scalar, ValueKind::Bool);
    v.p_.b = value;
    return v;
  }
  static DynValue scalar_datetime(DateTime value) {
    DynValue v(ValueRole::Scalar, ValueKind::DateTime);
    v.p_.dt = value;
    return v;
  }
  static DynValue scalar_duration(Duration value) {
    DynValue v(ValueRole::Scalar, ValueKind::Duration);
    v.p_.du = value;
    return v;
  }
  // Text borrowed from storage that outlives the value.
  static DynValue scalar_text(std::string_view text) {
    check_text_size(text.size());
    DynValue v(ValueRole::Scalar, ValueKind::String);
    v.p_.text = text.data();
    v.size_ = static_cast<std::uint32_t>(text.size());
    return v;
  }
  std::int64_t int_payload() const { return p_.i; }
  // A Float scalar's number and a String scalar's text, read inline by hash kernels.
  double float_payload() const { return p_.f; }
  std::string_view text_payload() const { return {p_.text, size_}; }
  // A DateTime or Duration scalar's cell, read inline by the typed kernels.
  DateTime datetime_payload() const { return p_.dt; }
  Duration duration_payload() const { return p_.du; }

  // Overwrites this value in place with a scalar (no temporary on hot paths).
  void set_null() { reset_scalar(ValueKind::Null); }
  void set_int(std::int64_t value) {
    reset_scalar(ValueKind::Int);
    p_.i = value;
  }
  void set_float(double value) {
    reset_scalar(ValueKind::Float);
    p_.f = value;
  }
  void set_bool(bool value) {
    reset_scalar(ValueKind::Bool);
    p_.b = value;
  }
  void set_datetime(DateTime value) {
    reset_scalar(ValueKind::DateTime);
    p_.dt = value;
  }
  void set_duration(Duration value) {
    reset_scalar(ValueKind::Duration);
    p_.du = value;
  }
  void set_text(std::string_view text) {
    check_text_size(text.size());
    reset_scalar(ValueKind::String);
    p_.text = text.data();
    size_ = static_cast<std::uint32_t>(text.size());
  }
  static DynValue attribute(IdentifierRef name);
  static DynValue index(DynIndexView view);
  static DynValue entity(EntityRef ref);
  static DynValue failure(FailureRef f);
  static DynValue failure_kind(FailureKind k);

  ValueRole role() const { return role_; }
  // Whether the value holds nothing of its own (its text, if any, is borrowed).
  bool borrows() const { return box_ == nullptr; }
  // The scalar as a value whose text borrows from this value.
  ValueRef as_scalar() const;
  ValueKind scalar_kind() const { return static_cast<ValueKind>(kind_); }
  IdentifierRef as_attribute() const;
  const DynIndexView& as_index() const;
  EntityRef as_entity() const;
  const FailureRef& as_failure() const;
  const FailureKind& as_failure_kind() const;

 private:
  union Payload {
    std::int64_t i;
    double f;
    bool b;
    DateTime dt;
    Duration du;
    const char* text;
    struct {
      std::uint32_t address;
      const GraphState* graph;
    } entity;
  };
  struct Bits {
    ValueRole role;
    std::uint8_t kind;
    std::uint32_t size;
    Payload p;
    ValueBox* box;
  };
  explicit DynValue(const Bits& b) : role_(b.role), kind_(b.kind), size_(b.size), p_(b.p), box_(b.box) {}
  DynValue(ValueRole role, ValueKind kind) : role_(role), kind_(static_cast<std::uint8_t>(kind)) {}
  Bits bits() const { return Bits{role_, kind_, size_, p_, box_}; }
  void reset_scalar(ValueKind kind) {
    release();
    box_ = nullptr;
    role_ = ValueRole::Scalar;
    kind_ = static_cast<std::uint8_t>(kind);
  }
  void retain() const {
    if (box_) retain_box();
  }
  void release() const {
    if (box_) release_box();
  }
  void retain_box() const;
  void release_box() const;
  // Texts are held with a 32-bit length.
  static void check_text_size(std::size_t size) {
    if (size > 0xFFFFFFFFu) [[unlikely]] text_too_long();
  }
  [[noreturn]] static void text_too_long();

  ValueRole role_ = ValueRole::Scalar;
  std::uint8_t kind_ = static_cast<std::uint8_t>(ValueKind::Null);  // a scalar's kind; an entity's domain
  std::uint32_t size_ = 0;                                          // text length
  Payload p_{.i = 0};
  ValueBox* box_ = nullptr;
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

// The lane form of a user-supplied index (literal, group key, failure element) in
// one record: nodes, edges and groups looked up; one the record does not hold is
// an UnresolvedIndex failure named after `operation` (a pair's parent first).
Result<DynIndex, FailureRef> locate_index(const DynIndexOwned& index, const GraphState& graph,
                                          std::string_view operation);
Result<std::uint32_t, FailureRef> resolve_edge_address(const GraphState& graph, const EdgeIndex& edge,
                                                       std::string_view operation);

// The lane form of an owned value for one record, borrowing its texts; an entity
// reference is located in the record (a missing one is an UnresolvedIndex
// failure named after `operation`).
Result<DynValue, FailureRef> locate_argument_value(const DynValueOwned& value, const GraphState& graph,
                                                   std::string_view operation);

// The hash of a value for value sets and maps, agreeing with lenient equality:
// the role, then the payload (numbers as doubles, so Int 1 and Float 1.0 agree;
// all failures alike).
std::uint64_t hash_dyn_value(const DynValue& value);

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
