/*
 * Wraps exported Arrow structures in Python capsules and reads a stream back out of one. An
 * exported structure is held by an owner on the heap, which passes to the capsule, so whichever of
 * them is dropped last releases it.
 */
#include "python/quorvel/arrow_capsules.hpp"

#include <memory>

#include "core/arrow/export.hpp"
#include "core/arrow/stream.hpp"
#include "python/binding/args.hpp"
#include "python/binding/capsule.hpp"
#include "python/conversion/attributes.hpp"

namespace rozodudo::py {
namespace {

// A capsule's structure, released on destruction unless a consumer took it over.
// The structure comes first, so the capsule's pointer is the structure's.
template <class Raw>
struct OwnedStructure {
  Raw raw{};
  OwnedStructure() = default;
  // A bitwise copy would carry the same release callback, and the two destructors would release
  // one structure twice.
  OwnedStructure(const OwnedStructure&) = delete;
  OwnedStructure& operator=(const OwnedStructure&) = delete;
  ~OwnedStructure() {
    // In the Arrow C interface a null `release` marks a structure as already released or moved, so
    // there is nothing left to free.
    if (raw.release != nullptr) raw.release(&raw);
  }
};

}  // namespace

PyObject* record_batch_capsules(const arrow::RecordBatch& batch) {
  auto array = std::make_unique<OwnedStructure<ArrowArray>>();
  auto schema = std::make_unique<OwnedStructure<ArrowSchema>>();
  arrow::export_record_batch(batch, &array->raw, &schema->raw);
  Ref schema_capsule = Ref::steal(owning_capsule(std::move(schema), "arrow_schema"));
  Ref array_capsule = Ref::steal(owning_capsule(std::move(array), "arrow_array"));
  // The tuple takes references of its own and the two Refs drop theirs. If the second capsule
  // cannot be made, the first is still freed.
  return check(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
}

PyObject* record_batch_stream_capsule(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches) {
  auto stream = std::make_unique<OwnedStructure<ArrowArrayStream>>();
  auto exported = arrow::export_stream(std::move(schema), std::move(batches), &stream->raw);
  if (!exported.ok()) raise(PyExc_RuntimeError, exported.error().message.c_str());
  return owning_capsule(std::move(stream), "arrow_array_stream");
}

void refuse_requested_schema(PyObject* requested_schema) {
  if (requested_schema == nullptr || requested_schema == Py_None) return;
  if (!PyCapsule_CheckExact(requested_schema))
    extract_argument("requested_schema", [&] { raise_builtin_cast_error(requested_schema, "PyCapsule"); });
  raise(PyExc_RuntimeError, "Schema casting is not supported");
}

ArrowArrayStream* exported_stream(PyObject* method, Ref& holder) {
  holder = Ref::steal(check(PyObject_CallNoArgs(method)));
  if (!PyCapsule_CheckExact(holder.get())) raise_builtin_cast_error(holder.get(), "PyCapsule");
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(holder.get(), "arrow_array_stream"));
  // PyCapsule_GetPointer has already set the Python error, for example for a wrong name, so the
  // exception only has to carry it out.
  if (stream == nullptr) throw PythonError{};
  return stream;
}

}  // namespace rozodudo::py
