#pragma once
// The cache node: marks an expression for reuse of its results. A fresh key
// made by each `cache()` call, not the wrapped structure, identifies it, so two
// caches of one expression are cached apart.
#include "query/dynamic/expression.hpp"

namespace rozodudo::query {

// The same lane descriptor (group layers included) over a new cache node.
DynExpressionHandle cache_expression(const DynExpressionHandle& handle);

}  // namespace rozodudo::query
