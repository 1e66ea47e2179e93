#pragma once
// The 22 change classes: one Python class per change kind, each instance holding
// one change record. Hooks receive them; pre-hooks may return them.
#include <Python.h>

#include "core/quorvel/changes/change.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

// The behaviour of the change class `Id` (one of the 22 change classes).
template <ClassId Id>
ClassBehaviour change_behaviour();

// A new object of the kind's class holding `change` (lists and maps as given,
// batches and schemas shared).
PyObject* change_to_python(Change change);

// The change held by an object of one of the 22 classes, read back as the record
// a mutation applies (index and name lists without repeats); none for any other
// object. Runs no Python code.
std::optional<Change> change_from_python(PyObject* object);

}  // namespace rozodudo::py
