#pragma once
// Selections: a query that names the nodes, edges or groups a record method acts
// on. The query's lane descriptor says, before anything is evaluated, whether it
// selects entities of the wanted kind (as unit elements, as a mask over every
// entity, or as index values); the evaluated lane then becomes the list of
// selected indices. Plain selections serve expressions and series; dropping ones
// serve `on_missing_drop()` arguments and leave out what the record lacks.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/quorvel/errors/error.hpp"
#include "core/quorvel/record.hpp"
#include "query/dynamic/argument.hpp"
#include "query/execution.hpp"

namespace rozodudo::query {

enum class SelectionPolicy : std::uint8_t { Plain, Dropping };

// What a lane promises as a selection of one entity kind.
enum class SelectionDescriptor : std::uint8_t { IndexValue, Unit, Mask };

// None when the lane is not a selection of `kind` under `policy`.
std::optional<SelectionDescriptor> classify_selection(const LaneDescriptor& lane, EntityKind kind,
                                                      SelectionPolicy policy);

struct SelectionOutcome {
  enum class Status : std::uint8_t { Selected, NotASelection, Failed };
  Status status = Status::NotASelection;
  std::vector<Identifier> identifiers;  // nodes and groups
  std::vector<EdgeIndex> edges;
  std::optional<QuorvelError> error;  // Failed: QueryFailure around the failure
  // In place of the indices, when asked for (`by_address`) and the lane named
  // entities of the receiving state: their addresses there, in selection order.
  std::optional<std::vector<std::uint32_t>> addresses;
};

// A series evaluated on its own record; `receiving` is the record whose method
// was called (the mask walk and the existence filter read it).
SelectionOutcome collect_selection(const BoundSeries& series, const Quorvel& receiving, EntityKind kind,
                                   SelectionPolicy policy, bool by_address = false);
// An unbound expression, evaluated on `receiving` with the default optimizer.
SelectionOutcome evaluate_selection(const DynExpressionHandle& handle, const Quorvel& receiving, EntityKind kind,
                                    SelectionPolicy policy, bool by_address = false);
// The source of an `on_missing_drop()` argument.
SelectionOutcome selection_entry(const ArgumentSource& source, const Quorvel& receiving, EntityKind kind,
                                 bool by_address = false);

}  // namespace rozodudo::query
