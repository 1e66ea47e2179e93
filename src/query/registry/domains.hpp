/*
 * Defines one macro table of type names and expands it twice, into the Domain enumerators and into
 * the array of their full names. Both expansions follow the table's order, so an enumerator's
 * numeric value is also the position of its text. domain() relies on that to turn an enumerator
 * into a descriptor, deriving the identity from the text; known_domain() goes the other way by
 * comparing descriptors.
 */
#pragma once
// Every concrete type the registry names, with its fixed full type name: index
// domains, value domains, the descriptor domains of index values and entity
// references, field types, cast and value targets. Descriptors name a type by its
// 128-bit identity and this text; messages show the text after the last "::".
#include <cstdint>
#include <optional>
#include <string_view>

#include "query/type_identity.hpp"

namespace rozodudo::query {

// A row's position is its enum value: Value is 0, Bool is 1, AttributeName is 2. The enum and the
// name array follow by themselves when a row is inserted, but the numeric values after it shift.
// The text feeds type_identity(), so editing it also changes which descriptors the entry compares
// equal to.
#define RZ_REGISTRY_DOMAINS(X)                                                                        \
  X(Value, "rozodudo_core::quorvel::datatypes::value::Value")                                         \
  X(Bool, "bool")                                                                                     \
  X(AttributeName, "rozodudo_core::quorvel::datatypes::identity::AttributeName")                      \
  X(FailureKind, "vozerevu_viver::error::FailureKind")                                                \
  X(Positional, "vozerevu_viver::index::Positional")                                                  \
  X(NodeIndex, "rozodudo_core::quorvel::datatypes::identity::NodeIndex")                              \
  X(EdgeIndex, "rozodudo_core::quorvel::datatypes::edge_index::EdgeIndex")                            \
  X(GroupIndex, "rozodudo_core::quorvel::datatypes::identity::GroupIndex")                            \
  X(EdgeEndpointRole, "vozerevu_viver::index::edge_endpoint::EdgeEndpointRole")                       \
  X(Scalar, "vozerevu_viver::value::Scalar")                                                          \
  X(Mask, "vozerevu_viver::value::Mask")                                                              \
  X(FailureValue, "vozerevu_viver::value::FailureValue")                                              \
  X(FailureKindValue, "vozerevu_viver::value::FailureKindValue")                                      \
  X(Unit, "vozerevu_viver::value::Unit")                                                              \
  X(IndexValueDescriptor, "vozerevu_viver::registry::descriptor::IndexValueDescriptor")               \
  X(EntityReferenceDescriptor, "vozerevu_viver::registry::descriptor::EntityReferenceDescriptor")     \
  X(EdgeDirection, "rozodudo_core::quorvel::datatypes::edge_direction::EdgeDirection")                \
  X(Usize, "usize")                                                                                   \
  X(CastBool, "vozerevu_viver::cast::Bool")                                                           \
  X(CastDateTime, "vozerevu_viver::cast::DateTime")                                                   \
  X(CastDuration, "vozerevu_viver::cast::Duration")                                                   \
  X(CastFloat, "vozerevu_viver::cast::Float")                                                         \
  X(CastInt, "vozerevu_viver::cast::Int")                                                             \
  X(CastString, "vozerevu_viver::cast::String")                                                       \
  X(TargetValueIndex, "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::value::Value>") \
  X(TargetAttributeNameIndex,                                                                         \
    "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::identity::AttributeName>")  \
  X(TargetNodeIndex, "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::identity::NodeIndex>") \
  X(TargetGroupIndex,                                                                                 \
    "vozerevu_viver::value::IndexValue<rozodudo_core::quorvel::datatypes::identity::GroupIndex>")     \
  X(TargetPositionalIndex, "vozerevu_viver::value::IndexValue<vozerevu_viver::index::Positional>")    \
  X(TargetBoolIndex, "vozerevu_viver::value::IndexValue<bool>")                                       \
  X(TargetFailureKindIndex, "vozerevu_viver::value::IndexValue<vozerevu_viver::error::FailureKind>")

// One byte is enough for the 31 rows, whose values run from 0 to 30.
enum class Domain : std::uint8_t {
// Keeps the first macro argument and drops the text; the name array below does the reverse.
#define RZ_DOMAIN_ENUM(name, text) name,
  RZ_REGISTRY_DOMAINS(RZ_DOMAIN_ENUM)
#undef RZ_DOMAIN_ENUM
};

// A concrete type: its identity and full name; equal when both agree.
struct DomainDescriptor {
  TypeId128 identifier;
  // A view, not a copy: domain() points it at a string literal, which lives for the whole program.
  // A descriptor built from other text needs that text to outlive it.
  std::string_view name;

  friend constexpr bool operator==(const DomainDescriptor& a, const DomainDescriptor& b) {
    // The identity is tested first, so the text is compared just when the identities agree.
    return a.identifier == b.identifier && a.name == b.name;
  }
};

namespace detail {
inline constexpr std::string_view kDomainNames[] = {
#define RZ_DOMAIN_NAME(name, text) text,
    RZ_REGISTRY_DOMAINS(RZ_DOMAIN_NAME)
#undef RZ_DOMAIN_NAME
};
}  // namespace detail

// Derived from the array, so it follows the table when rows are added. It bounds the scan in
// known_domain().
inline constexpr int kDomainCount = sizeof(detail::kDomainNames) / sizeof(detail::kDomainNames[0]);

constexpr DomainDescriptor domain(Domain d) {
  // There is no range check, so d must be one of the enumerators. Domain::Bool has value 1, which
  // picks "bool", and the identity is then computed from that text.
  const std::string_view name = detail::kDomainNames[static_cast<int>(d)];
  return DomainDescriptor{type_identity(name), name};
}

// The table domain a descriptor names, if any.
std::optional<Domain> known_domain(const DomainDescriptor& descriptor);

// The text after the last "::" of a full type name.
std::string_view short_type_name(std::string_view full_name);

}  // namespace rozodudo::query
