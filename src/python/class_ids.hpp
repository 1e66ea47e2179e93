/*
 * Lists the extension's classes once, in an X-macro, and derives from it the id that stands for
 * each class in code. An id doubles as the row number of its class in the class table, so the list
 * and the table must change together and keep one order. Submodules follow the same scheme: the
 * value of a submodule is the position of its name in the array that `submodule_name` reads.
 */
#pragma once
// The 63 classes of the extension and the six submodules they live in, in
// registration order within each submodule.
#include <cstdint>

namespace rozodudo::py {

enum class Submodule : std::uint8_t { quorvel, datatype, schema, querying, overview, plugins };
// A C++ enum cannot be iterated, so its values are repeated here; a new submodule must be added to
// both.
inline constexpr Submodule kSubmodules[] = {Submodule::quorvel,  Submodule::datatype,
                                            Submodule::schema,   Submodule::querying,
                                            Submodule::overview, Submodule::plugins};
const char* submodule_name(Submodule s);

#define RZ_CLASS_IDS(X)                                                                        \
  X(PyEdgeDirection) X(PyEdgeIndex) X(PyEdgeView) X(PyQuorvel) X(PyGroupView) X(PyNodeView)    \
  X(PyOnConflict) X(PyRecordBatch)                                                             \
  X(PyAny) X(PyBool) X(PyDateTime) X(PyDuration) X(PyFloat) X(PyInt) X(PyNull) X(PyOption)     \
  X(PyString) X(PyUnion)                                                                       \
  X(PyAttributeDataType) X(PyAttributeType) X(PyGroupSchema) X(PySchema) X(PySchemaType)       \
  X(PyArgument) X(PyCastTarget) X(PyEdgeEndpointRole) X(PyExpression) X(PyFailureKind)         \
  X(PyGroupedResult) X(PyResultView) X(PySeries) X(PyValueTarget)                              \
  X(PyAttributeOverview) X(PyEdgeGroupOverview) X(PyGroupOverview) X(PyNodeGroupOverview)     \
  X(PyOverview)                                                                                \
  X(PyAddEdges) X(PyAddEdgesInGroup) X(PyAddEdgesToGroup) X(PyAddGroup) X(PyAddNodes)          \
  X(PyAddNodesInGroup) X(PyAddNodesToGroup) X(PyClear) X(PyEdgeBatch) X(PyEdgeBatchIterator)   \
  X(PyFreezeSchema) X(PyNodeBatch) X(PyNodeBatchIterator) X(PyRemoveEdgeAttributes)            \
  X(PyRemoveEdges) X(PyRemoveEdgesFromGroup) X(PyRemoveGroups) X(PyRemoveNodeAttributes)       \
  X(PyRemoveNodes) X(PyRemoveNodesFromGroup) X(PyReplaceEdgeAttributes)                        \
  X(PyReplaceNodeAttributes) X(PySetEdgeAttributes) X(PySetNodeAttributes) X(PySetSchema)      \
  X(PyUnfreezeSchema)

// Values run from 0 in list order: PyEdgeDirection is 0, PyAny is 8 and PyUnfreezeSchema is 62.
enum class ClassId : std::uint8_t {
#define RZ_ENUM_ROW(name) name,
  RZ_CLASS_IDS(RZ_ENUM_ROW)
#undef RZ_ENUM_ROW
};
// Written by hand, not counted from the list: it must stay one above the last id when a class is
// added or removed.
inline constexpr int kClassCount = 63;

}  // namespace rozodudo::py
