#include "python/querying/failure.hpp"

#include <array>
#include <string>

#include "python/binding/entry.hpp"
#include "python/binding/ref.hpp"
#include "python/errors.hpp"
#include "python/querying/exception.hpp"

namespace rozodudo::py {

PyObject* failure_exception_type(const query::Failure& failure) {
  // Found once per kind, under the interpreter lock: a lane may hand out
  // thousands of failures of one kind.
  static std::array<PyObject*, query::kFailureKindCount> types{};
  PyObject*& type = types[static_cast<int>(failure.cause().code())];
  if (type) return type;
  const std::string_view kind = failure.kind().name;
  type = kind == "OperationNotApplicable" ? PyExc_TypeError : query_exception_for_kind(kind);
  return type;
}

namespace {

// One buffer for every text: made under the interpreter lock, one at a time.
std::string& text_buffer() {
  static std::string text;
  text.clear();
  return text;
}

PyObject* exception_of(PyObject* type, const std::string& text) {
  Ref message = Ref::steal(check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  // A class whose initialiser is the base one, which only sets the arguments
  // its constructor set already: made by the constructor alone.
  if (cls->tp_init != reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_init)
    return check(PyObject_CallOneArg(type, message.get()));
  Ref args = Ref::steal(check(PyTuple_Pack(1, message.get())));
  return check(cls->tp_new(cls, args.get(), nullptr));
}

}  // namespace

PyObject* failure_to_exception(const query::Failure& failure) {
  std::string& text = text_buffer();
  failure.write_text(text);
  return exception_of(failure_exception_type(failure), text);
}

PyObject* failure_to_exception_at(const query::Failure& shape, const query::DynIndexOwned& element) {
  std::string& text = text_buffer();
  query::write_failure_text(text, shape.operation(), &element, shape.cause());
  return exception_of(failure_exception_type(shape), text);
}

void raise_failure(const query::Failure& failure) {
  // Set as an object: a text value in the message may hold a NUL byte.
  Ref exception = Ref::steal(failure_to_exception(failure));
  PyErr_SetObject(failure_exception_type(failure), exception.get());
  throw PythonError{};
}

namespace {

// A query failure inside a record error's cause chain is raised as its own class.
PyObject* query_failure_exception(const ErrorCause& cause) {
  const auto* failure = dynamic_cast<const query::Failure*>(&cause);
  if (!failure) return nullptr;
  try {
    return failure_to_exception(*failure);
  } catch (const PythonError&) {
    PyErr_WriteUnraisable(nullptr);
    return nullptr;
  }
}

const bool kConverterRegistered = (register_cause_converter(&query_failure_exception), true);

}  // namespace
}  // namespace rozodudo::py
