#pragma once
// The five read-only overview classes. Each object owns one overview record;
// every property read copies the part it returns into new objects.
#include <Python.h>

#include "overview/records.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour overview_behaviour();
ClassBehaviour group_overview_behaviour();
ClassBehaviour node_group_overview_behaviour();
ClassBehaviour edge_group_overview_behaviour();
ClassBehaviour attribute_overview_behaviour();

PyObject* overview_to_python(overview::Overview overview);
PyObject* group_overview_to_python(overview::GroupOverview group);

}  // namespace rozodudo::py
