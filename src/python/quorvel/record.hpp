#pragma once
// PyQuorvel: one record, never changed; every mutation returns a new PyQuorvel.
#include <Python.h>

#include "core/quorvel/record.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

ClassBehaviour record_behaviour();

// The record held by a PyQuorvel; the cast TypeError for another object.
const Quorvel& record_of(PyObject* object);
PyObject* record_to_python(Quorvel record);

}  // namespace rozodudo::py
