#pragma once
// The placeholder context on which an operation is captured before it is
// appended to a real expression. It holds nothing, is never evaluated, and is
// equal to no node, itself included, so no node over it is equal to any.
#include "query/expressions/node.hpp"

namespace rozodudo::query {

NodeRef new_operation_capture();

}  // namespace rozodudo::query
