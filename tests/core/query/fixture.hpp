#pragma once
// Queries over small records: expressions built through the registry as the
// Python methods build them, series evaluated and their results flattened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/fixture.hpp"
#include "core/quorvel/record.hpp"
#include "query/element/emission.hpp"
#include "query/execution.hpp"
#include "query/grouping/lifted.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query::testing {

using rozodudo::testing::attrs;
using rozodudo::testing::NodeRow;
using rozodudo::testing::StateRows;

inline Quorvel record_of(const StateRows& rows) {
  return Quorvel{SharedState::make(rozodudo::testing::make_state(rows)),
                 std::make_shared<const std::vector<PluginEntry>>()};
}

// Invokes an operation, failing the test when no kernel fits.
inline DynExpressionHandle call(const DynExpressionHandle& receiver, std::string_view name,
                                std::vector<CallArgument> arguments = {}) {
  auto result = invoke_dynamic(receiver, name, arguments);
  if (!result.ok()) {
    ADD_FAILURE() << result.error()->text();
    return receiver;
  }
  return std::move(result).value();
}

inline CallArgument literal(Value v) { return DynArgument::literal_value(DynValueOwned::scalar(std::move(v))); }
inline CallArgument literal_mask(bool b) { return DynArgument::literal_mask(b); }
inline CallArgument source(const DynExpressionHandle& h) { return DynArgument::from_source(h); }
inline CallArgument attribute_name(AttributeName name) { return AttributeNameArg{std::move(name)}; }

inline Result<MaterializedLane, FailureRef> evaluate(const Quorvel& record, const DynExpressionHandle& handle) {
  BoundSeries series(record, handle, shared_default_optimizer());
  return evaluate_series(series);
}

// The form each group's lane of `kind` and `arity` takes from the operation
// `id` (an operation whose output follows its argument or descriptor aside).
inline GroupLaneForm grouped_form_of(OperationId id, LaneKind kind, Arity arity) {
  const OperationRow& row = operation_row(id);
  return {row.lanes[static_cast<int>(kind)].output, row.fixed_arity.value_or(emitted_arity(row.emission, arity))};
}

// One line per element: the index, then "=" and the value or "!" and the failure text.
std::vector<std::string> lines_of(const MaterializedLane& lane);

}  // namespace rozodudo::query::testing
