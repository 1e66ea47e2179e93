#pragma once
// Query results for Python. A lane of many elements becomes a PyResultView that
// converts each element when iteration reaches it; a single or definite lane
// becomes its one item (None for an absent one). A failed element becomes an
// exception instance in the item, never raised.
#include <Python.h>

#include <memory>

#include "python/binding/classes.hpp"
#include "python/querying/failure.hpp"
#include "query/execution.hpp"

namespace rozodudo::py {

ClassBehaviour result_view_behaviour();
ClassBehaviour failure_kind_behaviour();

// Takes the interpreter lock's side of an evaluation: wraps the materialized lane.
PyObject* wrap_query_result(query::MaterializedLane lane);
// The same for the slice [begin, end) of a grouped result's members (one
// group) as a lane of `arity`; a view makes the members when it is first read.
// The exception of a single item's failure that many groups hold is made through `shared`.
PyObject* wrap_lane_slice(const std::shared_ptr<const query::GroupedMembers>& members, std::size_t begin,
                          std::size_t end, query::Arity arity, SharedFailureMessages& shared);
// The items of every group of one level of a grouped result (members in one
// lane, groups of a multiple arity), made a run of groups at a time for the
// views of its groups; and the view of group g.
struct GroupItems;
std::shared_ptr<GroupItems> make_group_items(std::shared_ptr<const query::MaterializedGroups> level);
PyObject* wrap_group_view(const std::shared_ptr<GroupItems>& items, std::size_t g);
// A grouped result: a PyGroupedResult of the groups' keys, their results and the key failures.
PyObject* wrap_grouped_result(query::MaterializedGroups groups);
ClassBehaviour grouped_result_behaviour();

// Whether every item of `lane` converts whatever it holds: its columns are typed.
bool items_surely_convert(const query::MaterializedLane& lane);
// Raise what converting the item of element `i` of `lane`, or `index`, would
// raise; what a range check shows convertible is not made. Throw PythonError.
void check_item(const query::MaterializedLane& lane, std::size_t i, SharedFailureMessages& shared);
void check_index(const query::DynIndexOwned& index);

PyObject* index_to_python(const query::DynIndexOwned& index);
PyObject* dyn_value_to_python(const query::DynValueOwned& value);
PyObject* failure_kind_to_python(const query::FailureKind& kind);
// The kind a PyFailureKind holds; anything else is the cast error naming the class.
query::FailureKind extract_failure_kind(PyObject* object);

}  // namespace rozodudo::py
