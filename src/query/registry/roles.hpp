#pragma once
// Role tables: which value descriptors and index domains play each role code
// (0 to 50). Kernel templates ask for roles by code; the tables are data fixed at
// compile time and read without locks.
#include <cstdint>
#include <optional>

#include "query/registry/descriptor.hpp"

namespace rozodudo::query {

using RoleCode = std::uint8_t;

// Codes the catalogue rows name.
namespace role {
inline constexpr RoleCode ValueAbsolute = 0;
inline constexpr RoleCode ValueAdd = 1;
inline constexpr RoleCode AnyValue = 2;
inline constexpr RoleCode CastBool = 3;  // 3 to 8: Bool, DateTime, Duration, Float, Int, String
inline constexpr RoleCode ValueCeil = 9;
inline constexpr RoleCode ValueClip = 10;
inline constexpr RoleCode ValueCubeRoot = 11;
inline constexpr RoleCode ValueDivide = 12;
inline constexpr RoleCode EntityDomain = 13;
inline constexpr RoleCode AttributedEntityDomain = 14;
inline constexpr RoleCode ValueEquality = 15;
inline constexpr RoleCode ValueEquivalence = 16;
inline constexpr RoleCode ValueExponential = 17;
inline constexpr RoleCode ValueFloor = 18;
inline constexpr RoleCode ValueGrouping = 19;
inline constexpr RoleCode GroupKeyDomain = 20;
inline constexpr RoleCode GroupMemberDomain = 21;
inline constexpr RoleCode IdentifierKindTest = 23;
inline constexpr RoleCode ValueLogarithm = 24;
inline constexpr RoleCode ValueMedian = 25;
inline constexpr RoleCode ValueMode = 26;
inline constexpr RoleCode ValueModulo = 27;
inline constexpr RoleCode ValueMultiply = 28;
inline constexpr RoleCode ValueNegate = 29;
inline constexpr RoleCode ValueOrdering = 30;
inline constexpr RoleCode ValuePower = 31;
inline constexpr RoleCode ValueRound = 32;
inline constexpr RoleCode ValueScalar = 33;
inline constexpr RoleCode ScalarKindTest = 34;
inline constexpr RoleCode ValueSign = 35;
inline constexpr RoleCode EnsureSortable = 36;
inline constexpr RoleCode ValueSquareRoot = 37;
inline constexpr RoleCode ValueString = 38;
inline constexpr RoleCode ValueSubtract = 39;
inline constexpr RoleCode TransitionFirst = 40;  // 40 to 50: the transition targets in catalogue order
}  // namespace role

// Every leaf of the tree is one of the nine index domains; ExpandedParent never.
bool registry_admits_any_index(const IndexDescriptor& index);
// The code's index set admits the tree (pairs leaf by leaf only for codes 20, 30, 36).
bool registry_admits_index(RoleCode code, const IndexDescriptor& index);
bool registry_admits_any_value(const ValueDescriptor& value);
// One of the code's descriptor patterns admits the value.
bool registry_admits_type(RoleCode code, const ValueDescriptor& value);
// The index signature of a value: the tree of an index value or entity reference,
// the domain signature of a plain value (Scalar: Value, Mask: bool,
// AttributeName: itself, FailureKindValue: FailureKind), none otherwise.
std::optional<IndexDescriptor> registry_type_lookup(const ValueDescriptor& value);

}  // namespace rozodudo::query
