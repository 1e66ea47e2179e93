/*
 * Lets Python hold an Arrow record batch and hand it on through PyCapsules. The entry points run
 * inside guarded and reach the batch through held. Both exporters parse the same optional argument
 * and check it, then differ only in which capsule builder they call.
 */
#include "python/quorvel/record_batch.hpp"

#include <vector>

#include "python/binding/args.hpp"
#include "python/quorvel/arrow_capsules.hpp"
#include "python/binding/methods.hpp"

namespace rozodudo::py {
namespace {

constexpr ClassId kId = ClassId::PyRecordBatch;

struct RecordBatchContent {
  arrow::RecordBatch batch;
};

const arrow::RecordBatch& held(PyObject* self) { return content_of<RecordBatchContent>(self).batch; }

Py_ssize_t length(PyObject* self) {
  return guarded([&] { return static_cast<Py_ssize_t>(held(self).num_rows()); });
}

PyObject* arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"__arrow_c_array__", {"requested_schema"}, 0};
    auto [requested_schema] = sig.parse(args, nargs, kwnames);
    // Checked before any capsule is built, so a refusal leaves nothing to release.
    refuse_requested_schema(requested_schema);
    return record_batch_capsules(held(self));
  });
}

PyObject* arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"__arrow_c_stream__", {"requested_schema"}, 0};
    auto [requested_schema] = sig.parse(args, nargs, kwnames);
    refuse_requested_schema(requested_schema);
    const arrow::RecordBatch& batch = held(self);
    // The one-element vector takes a copy of the batch object, so this instance keeps its own and
    // can be exported again; a 5-row batch streams as one batch of 5 rows.
    return record_batch_stream_capsule(batch.schema(), std::vector<arrow::RecordBatch>{batch});
  });
}

// With these flags CPython puts keyword values in args after the nargs positional ones, with their
// names in kwnames.
constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"__arrow_c_array__", fastcall(arrow_c_array), kArgs, "__arrow_c_array__($self, requested_schema=None)\n--\n\n"},
    {"__arrow_c_stream__", fastcall(arrow_c_stream), kArgs,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassBehaviour record_batch_behaviour() {
  ClassBehaviour b = content_behaviour<RecordBatchContent>();
  b.methods = methods;
  // len() tries the sequence slot first; the mapping slot gives PyMapping_Size the same count.
  b.slots = {{Py_sq_length, reinterpret_cast<void*>(length)}, {Py_mp_length, reinterpret_cast<void*>(length)}};
  return b;
}

PyObject* record_batch_to_python(arrow::RecordBatch batch) {
  return new_instance(kId, RecordBatchContent{std::move(batch)});
}

}  // namespace rozodudo::py
