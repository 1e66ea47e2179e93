#pragma once
// Building an overview: counts and attribute summaries of every group and of
// the ungrouped part, all computed by queries over one state of the record.
// Runs without the interpreter lock; the summaries run on the worker pool.
#include <optional>
#include <variant>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/record.hpp"
#include "core/result.hpp"
#include "overview/records.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::overview {

// A record error (a group the record lacks, a group absent from the schema) or
// the query failure that stopped a count or a summary.
using OverviewError = std::variant<QuorvelError, query::FailureRef>;

// The whole record: every group (one bucketed pass per side) and the ungrouped part.
Result<Overview, OverviewError> build_overview(const Quorvel& record,
                                               std::optional<uint64_t> truncate_details);

// One group, or the ungrouped part when `group` is empty.
Result<GroupOverview, OverviewError> summarise_group(const Quorvel& record,
                                                     const std::optional<GroupIndex>& group,
                                                     std::optional<uint64_t> truncate_details);

}  // namespace rozodudo::overview
