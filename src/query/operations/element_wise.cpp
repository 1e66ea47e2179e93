// The operations that answer each element from that element alone and keep
// its index (or drop it): a lane of them over a selector can be evaluated a
// run of leaves at a time and the runs put end to end.
#include <bitset>

#include "query/operations/operation.hpp"

namespace rozodudo::query {
namespace {

using Id = OperationId;

constexpr Id kElementWise[] = {
    Id::Attribute, Id::Filter, Id::GreaterThan, Id::GreaterThanOrEqualTo, Id::LessThan, Id::LessThanOrEqualTo,
    Id::EqualTo, Id::NotEqualTo, Id::Add, Id::Subtract, Id::Multiply, Id::Divide, Id::Modulo, Id::Power,
    Id::Absolute, Id::Ceil, Id::Clip, Id::CubeRoot, Id::Exponential, Id::Floor, Id::Logarithm, Id::Negate,
    Id::Round, Id::Sign, Id::SquareRoot, Id::IsBool, Id::IsDateTime, Id::IsDuration, Id::IsFloat, Id::IsInt,
    Id::IsNull, Id::IsString, Id::And, Id::ExclusiveOr, Id::Not, Id::Or, Id::CastBool, Id::CastDateTime,
    Id::CastDuration, Id::CastFloat, Id::CastInt, Id::CastString, Id::TransitionMask, Id::TransitionScalar,
    Id::DiscardValue, Id::OnErrorDrop, Id::OnErrorReplace, Id::Errors, Id::ErrorKind, Id::ErrorKindName,
    Id::Unorder, Id::IsIn, Id::Contains, Id::EndsWith, Id::Length, Id::Lowercase, Id::Matches, Id::PadEnd,
    Id::PadStart, Id::Replace, Id::ReplaceAll, Id::Reverse, Id::Slice, Id::StartsWith, Id::StripPrefix,
    Id::StripSuffix, Id::Trim, Id::TrimEnd, Id::TrimStart, Id::Uppercase, Id::HasAttribute, Id::InGroup,
    Id::SourceEndpoint, Id::TargetEndpoint, Id::Index,
};

std::bitset<kOperationCount + 1> element_wise_set() {
  std::bitset<kOperationCount + 1> set;
  for (Id id : kElementWise) set.set(static_cast<std::size_t>(id));
  return set;
}

}  // namespace

bool expands_by_parent(OperationId id) { return id == Id::ViaNeighbors || id == Id::ViaEdges; }

bool expands_each_element(OperationId id) {
  switch (id) {
    case Id::ViaNeighbors:
    case Id::ViaEdges:
    case Id::ViaNodes:
    case Id::ViaGroups:
    case Id::ViaMemberEdges:
    case Id::Attributes:
    case Id::Split:
      return true;
    default:
      return false;
  }
}

bool answers_element_wise(OperationId id) {
  static const std::bitset<kOperationCount + 1> set = element_wise_set();
  const auto at = static_cast<std::size_t>(id);
  return at < set.size() && set.test(at);
}

}  // namespace rozodudo::query
