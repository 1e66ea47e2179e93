#pragma once
// PySchema: a shared, never-changing Schema. Every edit copies the whole schema,
// changes the copy and returns it in a new object; the receiver stays as it was.
#include <Python.h>

#include <memory>

#include "core/quorvel/schema/schema.hpp"
#include "python/binding/classes.hpp"

namespace rozodudo::py {

using SharedSchema = std::shared_ptr<const Schema>;

ClassBehaviour schema_behaviour();

// The handle held by a PySchema; the cast TypeError for another object.
const SharedSchema& schema_handle_of(PyObject* object);
// The same for a named argument (TypeError "argument '{parameter}': ...").
const SharedSchema& extract_schema_argument(PyObject* object, const char* parameter);
PyObject* schema_to_python(Schema schema);

// `PySchema.infer(quorvel)` needs the state of a PyQuorvel, which only the record
// class can read; it registers this at start-up. The argument is already checked
// to be a PyQuorvel. The result has the type Inferred.
using RecordSchemaInference = Schema (*)(PyObject* quorvel);
void register_record_schema_inference(RecordSchemaInference infer);

}  // namespace rozodudo::py
