/*
 * Collects the indices of this record's nodes whose presence in the other record equals a flag,
 * then removes them in one change: with nodes 1, 2, 3 here and 2, 3, 4 there, intersect (false)
 * removes 1 and difference (true) removes 2 and 3.
 */
#include "core/quorvel/whole_record/set_operations.hpp"

#include <utility>
#include <vector>

#include "core/quorvel/state/lookups.hpp"
#include "core/quorvel/state/state_view.hpp"

namespace rozodudo {
namespace {

// Also with nothing to remove, the change goes through the pipeline and its hooks.
Result<Quorvel, QuorvelError> remove_nodes_where(const Quorvel& record, const Quorvel& other, bool other_has_it) {
  std::vector<NodeIndex> removed;
  for (const auto& item : nodes_iter(*record.state))
    if (lookup_node(*other.state, item.cell.key).has_value() == other_has_it)
      removed.push_back(key_into_owned(item.cell.key));
  // The walk over the record's state is finished, with its keys owned, before the change is built.
  ChangeList changes;
  changes.push_back(change::RemoveNodes{dedup_node_indices(std::move(removed))});
  return apply_changes(record, std::move(changes));
}

}  // namespace

Result<Quorvel, QuorvelError> intersect(const Quorvel& record, const Quorvel& other) {
  return remove_nodes_where(record, other, false);
}

Result<Quorvel, QuorvelError> difference(const Quorvel& record, const Quorvel& other) {
  return remove_nodes_where(record, other, true);
}

}  // namespace rozodudo
