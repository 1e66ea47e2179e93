#pragma once
// Record batches and frames as typed columns (changes/column_batch), for bulk
// adds without plugins. Integer, float, boolean and text columns are converted
// as whole buffers; any other column goes cell by cell through the row import's
// conversion. The errors are the row import's, for the same row and column:
// the first failing row, and within it the index (source, then target) before
// the attributes in column order. A long table's columns convert on the
// pool's workers.
#include <optional>
#include <span>
#include <string_view>

#include "core/arrow/import.hpp"
#include "core/quorvel/changes/column_batch.hpp"
#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {

// A frame reads as its chunks once require_frame_columns has passed.
// None when the batches do not all have the same column names, or a name repeats
// among the attribute columns: the row import decides those.
Result<std::optional<NodeColumns>, QuorvelError> node_columns_from_record_batches(
    std::span<const arrow::ImportedBatch> batches, std::string_view index_column);
Result<std::optional<EdgeColumns>, QuorvelError> edge_columns_from_record_batches(
    std::span<const arrow::ImportedBatch> batches, std::string_view source_column, std::string_view target_column);

}  // namespace rozodudo
