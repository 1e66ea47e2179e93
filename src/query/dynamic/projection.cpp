/*
 * Detects a child index repeated within one expansion and builds the failure that then stands in
 * for all of that parent's children.
 */
#include "query/dynamic/projection.hpp"

#include "query/error/causes.hpp"

namespace rozodudo::query {

FailureRef duplicate_child_failure(const GraphState& graph, const DynIndex& parent, const DynIndex& child) {
  return new_failure_at<DuplicateExpandedChildIndexCause>("indexed expansion", graph,
                                                          DynIndex::expanded(parent, std::nullopt),
                                                          resolve_dyn_index_owned(child, graph));
}

// The result points into `children`, so use it before that vector changes; null means no repeat.
const DynIndex* DuplicateChildCheck::first_repeat(const std::vector<DynIndex>& children) {
  // A short list is compared pairwise; a long one goes through a set kept between calls.
  constexpr std::size_t kPairwise = 16;
  if (children.size() <= kPairwise) {
    // Reports the later occurrence, as the set path does: for a, b, b, a it returns the third
    // entry. Sixteen children cost at most 120 comparisons.
    for (std::size_t i = 1; i < children.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (children[i] == children[j]) return &children[i];
    return nullptr;
  }
  // Entries remain from the previous long list; uncleared, an index occurring under two parents
  // would count as a repeat.
  seen_.clear();
  for (const DynIndex& child : children)
    if (!seen_.insert(child).second) return &child;
  return nullptr;
}

}  // namespace rozodudo::query
