// The class table: name, submodule and constructor signature of every class, and
// where its behaviour comes from. A class whose behaviour is not built yet is a
// plain type with its table facts.
#include <array>

#include "python/binding/classes.hpp"
#include "python/conversion/data_type.hpp"
#include "python/enumeration.hpp"
#include "python/overview/classes.hpp"
#include "python/plugins/batches.hpp"
#include "python/plugins/changes.hpp"
#include "python/querying/expression.hpp"
#include "python/querying/results.hpp"
#include "python/quorvel/record.hpp"
#include "python/quorvel/views.hpp"
#include "python/quorvel/edge_index.hpp"
#include "python/quorvel/record_batch.hpp"
#include "python/schema/attribute_data_type.hpp"
#include "python/schema/attribute_type.hpp"
#include "python/schema/group_schema.hpp"
#include "python/schema/schema.hpp"

namespace rozodudo::py {
namespace {

// Turns a class id into a function of its own that takes no arguments, which is the form the last
// column of the table holds. `enumeration_behaviour` needs to be told which class it serves, and a
// plain function pointer cannot carry that, so the id travels as a template argument:
// `enum_class<ClassId::PyOnConflict>` is a function that calls
// `enumeration_behaviour(ClassId::PyOnConflict)`. The rows with `change_behaviour<...>` pass their
// id in the same way.
template <ClassId Id>
ClassBehaviour enum_class() {
  return enumeration_behaviour(Id);
}

using S = Submodule;
// Stands in the signature column of a class that states no constructor signature. It differs from
// "()", which states a constructor that takes no arguments.
constexpr const char* kNone = nullptr;

// Each row gives the id, the Python name, the submodule, the constructor signature as text and the
// function that yields the behaviour. That function is only named here, not called, so the table
// can be a compile-time constant while behaviours are built at run time. Row n must describe the
// class whose id is n, because `class_row` indexes by id without searching. The signature is mere
// text: the constructor parses its arguments by its own description, as PyUnion does with "left"
// and "right", so a changed parameter has to be changed in both places. The eight data types
// without parameters share `unit_behaviour`.
constexpr std::array<ClassRow, kClassCount> kClassTable = {{
    {ClassId::PyEdgeDirection, "PyEdgeDirection", S::quorvel, kNone, enum_class<ClassId::PyEdgeDirection>},
    {ClassId::PyEdgeIndex, "PyEdgeIndex", S::quorvel, kNone, edge_index_behaviour},
    {ClassId::PyEdgeView, "PyEdgeView", S::quorvel, kNone, edge_view_behaviour},
    {ClassId::PyQuorvel, "PyQuorvel", S::quorvel, "()", record_behaviour},
    {ClassId::PyGroupView, "PyGroupView", S::quorvel, kNone, group_view_behaviour},
    {ClassId::PyNodeView, "PyNodeView", S::quorvel, kNone, node_view_behaviour},
    {ClassId::PyOnConflict, "PyOnConflict", S::quorvel, kNone, enum_class<ClassId::PyOnConflict>},
    {ClassId::PyRecordBatch, "PyRecordBatch", S::quorvel, kNone, record_batch_behaviour},
    {ClassId::PyAny, "PyAny", S::datatype, "()", unit_behaviour},
    {ClassId::PyBool, "PyBool", S::datatype, "()", unit_behaviour},
    {ClassId::PyDateTime, "PyDateTime", S::datatype, "()", unit_behaviour},
    {ClassId::PyDuration, "PyDuration", S::datatype, "()", unit_behaviour},
    {ClassId::PyFloat, "PyFloat", S::datatype, "()", unit_behaviour},
    {ClassId::PyInt, "PyInt", S::datatype, "()", unit_behaviour},
    {ClassId::PyNull, "PyNull", S::datatype, "()", unit_behaviour},
    {ClassId::PyOption, "PyOption", S::datatype, "(datatype)", option_behaviour},
    {ClassId::PyString, "PyString", S::datatype, "()", unit_behaviour},
    {ClassId::PyUnion, "PyUnion", S::datatype, "(left, right)", union_behaviour},
    {ClassId::PyAttributeDataType, "PyAttributeDataType", S::schema, "(data_type, attribute_type=None)", attribute_data_type_behaviour},
    {ClassId::PyAttributeType, "PyAttributeType", S::schema, kNone, attribute_type_behaviour},
    {ClassId::PyGroupSchema, "PyGroupSchema", S::schema, "(nodes, edges)", group_schema_behaviour},
    {ClassId::PySchema, "PySchema", S::schema, "(groups, ungrouped, schema_type=...)", schema_behaviour},
    {ClassId::PySchemaType, "PySchemaType", S::schema, kNone, enum_class<ClassId::PySchemaType>},
    {ClassId::PyArgument, "PyArgument", S::querying, kNone, argument_behaviour},
    {ClassId::PyCastTarget, "PyCastTarget", S::querying, kNone, enum_class<ClassId::PyCastTarget>},
    {ClassId::PyEdgeEndpointRole, "PyEdgeEndpointRole", S::querying, kNone, enum_class<ClassId::PyEdgeEndpointRole>},
    {ClassId::PyExpression, "PyExpression", S::querying, kNone, expression_behaviour},
    {ClassId::PyFailureKind, "PyFailureKind", S::querying, kNone, failure_kind_behaviour},
    {ClassId::PyGroupedResult, "PyGroupedResult", S::querying, kNone, grouped_result_behaviour},
    {ClassId::PyResultView, "PyResultView", S::querying, kNone, result_view_behaviour},
    {ClassId::PySeries, "PySeries", S::querying, kNone, series_behaviour},
    {ClassId::PyValueTarget, "PyValueTarget", S::querying, kNone, enum_class<ClassId::PyValueTarget>},
    {ClassId::PyAttributeOverview, "PyAttributeOverview", S::overview, kNone, attribute_overview_behaviour},
    {ClassId::PyEdgeGroupOverview, "PyEdgeGroupOverview", S::overview, kNone, edge_group_overview_behaviour},
    {ClassId::PyGroupOverview, "PyGroupOverview", S::overview, kNone, group_overview_behaviour},
    {ClassId::PyNodeGroupOverview, "PyNodeGroupOverview", S::overview, kNone, node_group_overview_behaviour},
    {ClassId::PyOverview, "PyOverview", S::overview, kNone, overview_behaviour},
    {ClassId::PyAddEdges, "PyAddEdges", S::plugins, "(batch)", change_behaviour<ClassId::PyAddEdges>},
    {ClassId::PyAddEdgesInGroup, "PyAddEdgesInGroup", S::plugins, "(batch, group_index)", change_behaviour<ClassId::PyAddEdgesInGroup>},
    {ClassId::PyAddEdgesToGroup, "PyAddEdgesToGroup", S::plugins, "(edge_indices, group_index)", change_behaviour<ClassId::PyAddEdgesToGroup>},
    {ClassId::PyAddGroup, "PyAddGroup", S::plugins, "(group_index)", change_behaviour<ClassId::PyAddGroup>},
    {ClassId::PyAddNodes, "PyAddNodes", S::plugins, "(batch)", change_behaviour<ClassId::PyAddNodes>},
    {ClassId::PyAddNodesInGroup, "PyAddNodesInGroup", S::plugins, "(batch, group_index)", change_behaviour<ClassId::PyAddNodesInGroup>},
    {ClassId::PyAddNodesToGroup, "PyAddNodesToGroup", S::plugins, "(node_indices, group_index)", change_behaviour<ClassId::PyAddNodesToGroup>},
    {ClassId::PyClear, "PyClear", S::plugins, "()", change_behaviour<ClassId::PyClear>},
    {ClassId::PyEdgeBatch, "PyEdgeBatch", S::plugins, "(edges)", edge_batch_behaviour},
    {ClassId::PyEdgeBatchIterator, "PyEdgeBatchIterator", S::plugins, kNone, edge_batch_iterator_behaviour},
    {ClassId::PyFreezeSchema, "PyFreezeSchema", S::plugins, "()", change_behaviour<ClassId::PyFreezeSchema>},
    {ClassId::PyNodeBatch, "PyNodeBatch", S::plugins, "(nodes)", node_batch_behaviour},
    {ClassId::PyNodeBatchIterator, "PyNodeBatchIterator", S::plugins, kNone, node_batch_iterator_behaviour},
    {ClassId::PyRemoveEdgeAttributes, "PyRemoveEdgeAttributes", S::plugins, "(edge_indices, attribute_names)", change_behaviour<ClassId::PyRemoveEdgeAttributes>},
    {ClassId::PyRemoveEdges, "PyRemoveEdges", S::plugins, "(edge_indices)", change_behaviour<ClassId::PyRemoveEdges>},
    {ClassId::PyRemoveEdgesFromGroup, "PyRemoveEdgesFromGroup", S::plugins, "(edge_indices, group_index)", change_behaviour<ClassId::PyRemoveEdgesFromGroup>},
    {ClassId::PyRemoveGroups, "PyRemoveGroups", S::plugins, "(group_indices)", change_behaviour<ClassId::PyRemoveGroups>},
    {ClassId::PyRemoveNodeAttributes, "PyRemoveNodeAttributes", S::plugins, "(node_indices, attribute_names)", change_behaviour<ClassId::PyRemoveNodeAttributes>},
    {ClassId::PyRemoveNodes, "PyRemoveNodes", S::plugins, "(node_indices)", change_behaviour<ClassId::PyRemoveNodes>},
    {ClassId::PyRemoveNodesFromGroup, "PyRemoveNodesFromGroup", S::plugins, "(node_indices, group_index)", change_behaviour<ClassId::PyRemoveNodesFromGroup>},
    {ClassId::PyReplaceEdgeAttributes, "PyReplaceEdgeAttributes", S::plugins, "(edge_indices, attributes)", change_behaviour<ClassId::PyReplaceEdgeAttributes>},
    {ClassId::PyReplaceNodeAttributes, "PyReplaceNodeAttributes", S::plugins, "(node_indices, attributes)", change_behaviour<ClassId::PyReplaceNodeAttributes>},
    {ClassId::PySetEdgeAttributes, "PySetEdgeAttributes", S::plugins, "(edge_indices, attributes)", change_behaviour<ClassId::PySetEdgeAttributes>},
    {ClassId::PySetNodeAttributes, "PySetNodeAttributes", S::plugins, "(node_indices, attributes)", change_behaviour<ClassId::PySetNodeAttributes>},
    {ClassId::PySetSchema, "PySetSchema", S::plugins, "(schema)", change_behaviour<ClassId::PySetSchema>},
    {ClassId::PyUnfreezeSchema, "PyUnfreezeSchema", S::plugins, "()", change_behaviour<ClassId::PyUnfreezeSchema>},
}};

// Checks that the id in each row equals the row's position, so that indexing by id finds the right
// class. Being constexpr, it can run inside a `static_assert` and costs nothing at run time. If
// the rows of PyAny (8) and PyBool (9) were swapped, row 8 would hold id 9 and the result would be
// false. A row left out in the middle shifts the later ones up and is caught at the first of them.
constexpr bool table_in_id_order() {
  for (int i = 0; i < kClassCount; ++i)
    if (static_cast<int>(kClassTable[i].id) != i) return false;
  return true;
}

}  // namespace

// Returns a string literal that lives as long as the program, so the caller neither frees nor
// copies it. The argument must be one of the declared enumerators, as the index is not checked
// against the array.
const char* submodule_name(Submodule s) {
  // In the order of the `Submodule` enumerators, which the compiler does not compare with these
  // strings: a submodule inserted in the middle of the enum needs its name at the same place here.
  // `Submodule::querying` has the value 3 and so reads the fourth string.
  static constexpr const char* kNames[] = {"quorvel", "datatype", "schema",
                                           "querying", "overview", "plugins"};
  return kNames[static_cast<int>(s)];
}

// Finds the facts of a class in constant time, by using its id as an index. The reference points
// into the constant table and stays valid for the whole run. The id must be one of the list's,
// below `kClassCount`.
const ClassRow& class_row(ClassId id) {
  // Placed beside the lookup that relies on the order: a misplaced row stops the build instead of
  // giving a class another one's name, constructor and behaviour.
  static_assert(table_in_id_order());
  return kClassTable[static_cast<int>(id)];
}

}  // namespace rozodudo::py
