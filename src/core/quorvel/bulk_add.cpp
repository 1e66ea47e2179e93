/*
 * Both adds run through one template that takes the record, the batch, a direct insert and a way
 * to wrap the rows as a change. Whether the record has plugins decides which of the two is used,
 * and the caller gets a new record.
 */
#include "core/quorvel/bulk_add.hpp"

#include "core/quorvel/state/column_insert.hpp"
#include "core/serial_below.hpp"

namespace rozodudo {
namespace {

template <class Batch, class Insert, class AsChange>
Result<Quorvel, QuorvelError> add_columns(const Quorvel& record, const Batch& batch, Insert insert,
                                          AsChange as_change) {
  if (!record.plugins->empty()) {
    ChangeList changes;
    changes.push_back(as_change(rows_of(batch)));
    return apply_changes(record, std::move(changes));
  }
  // The insert writes to this copy, so a refusal drops the copy and the given record keeps its
  // state.
  GraphState copy = *record.state;
  RZ_CHECK(serial_below(batch.rows, [&] { return insert(copy, batch); }));
  // Taken after the insert, so a refused batch uses no stamp.
  copy.version = take_version_stamp();
  return Quorvel{SharedState::make(std::move(copy)), record.plugins};
}

}  // namespace

Result<Quorvel, QuorvelError> add_node_columns(const Quorvel& record, const NodeColumns& batch) {
  return add_columns(record, batch, insert_node_columns,
                     [](std::vector<NodeEntry> rows) { return Change(change::AddNodes{make_node_batch(std::move(rows))}); });
}

Result<Quorvel, QuorvelError> add_edge_columns(const Quorvel& record, const EdgeColumns& batch) {
  return add_columns(record, batch, insert_edge_columns,
                     [](std::vector<EdgeEntry> rows) { return Change(change::AddEdges{make_edge_batch(std::move(rows))}); });
}

}  // namespace rozodudo
