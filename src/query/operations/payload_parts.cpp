/*
 * Lists what an operation node holds, for its identity, by switching on the row's payload shape
 * alone. Payload fields the shape does not name are left out, even when filled. The context is set
 * last, whatever the shape.
 */
#include "query/operations/operation.hpp"

namespace rozodudo::query {

IdentityParts operation_parts(const OperationRow& row, const OperationPayload& payload, const ErasedNode& context) {
  IdentityParts parts;
  switch (row.payload) {
    case PayloadShape::None:
      break;
    case PayloadShape::AttributeName:
    case PayloadShape::GroupIndex:
      parts.parameter(PlainParameter::of(payload.identifier));
      break;
    case PayloadShape::Count:
      parts.parameter(PlainParameter::size(payload.count));
      break;
    // Read from the same field as Count but entered as an enumeration, so a direction of 1 is not
    // entered as a size of 1.
    case PayloadShape::Direction:
      parts.parameter(PlainParameter::enumeration(payload.count));
      break;
    case PayloadShape::Sizes:
      parts.parameter(PlainParameter::size(payload.count)).parameter(PlainParameter::size(payload.size));
      break;
    case PayloadShape::SizedArgument:
      parts.parameter(PlainParameter::size(payload.count)).argument(payload.argument.get());
      break;
    case PayloadShape::Argument:
    case PayloadShape::Set:
      parts.argument(payload.argument.get());
      break;
    case PayloadShape::TwoArguments:
      parts.argument(payload.argument.get()).argument(payload.second.get());
      break;
  }
  // Only the address is kept, so the context must outlive the returned parts.
  parts.context = &context;
  return parts;
}

}  // namespace rozodudo::query
