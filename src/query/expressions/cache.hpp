#pragma once
// The cache node: marks an expression for reuse of its results. A fresh key
// made by each `cache()` call, not the wrapped structure, identifies it, so two
// caches of one expression are cached apart.
#include "query/dynamic/expression.hpp"
#include "query/evaluation_cache.hpp"

namespace rozodudo::query {

// The same lane descriptor (group layers included) over a new cache node.
DynExpressionHandle cache_expression(const DynExpressionHandle& handle);

// The keys of one repeated subexpression's entries in an evaluation's own
// cache: its lane, or its groups.
struct SharedKeys {
  CacheKeyRef lane;
  CacheKeyRef groups;
};
SharedKeys new_shared_keys();
// An occurrence of a repeated subexpression: `wrapped` as it is, but evaluated
// once per evaluation for every occurrence holding the same keys.
NodeRef new_shared_occurrence(NodeRef wrapped, const SharedKeys& keys);
// Whether `node` is such an occurrence, made once under `context` by its
// evaluation's own cache.
bool made_once_in(const ErasedNode& node, const EvalContext& context);

}  // namespace rozodudo::query
