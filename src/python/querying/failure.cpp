#include "python/querying/failure.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "core/hash/mix.hpp"
#include "core/lasting.hpp"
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

std::string& failure_text_buffer() {
  static Lasting<std::string> text;
  text->clear();
  return *text;
}

namespace {

// A new exception of the failure's class whose one argument is `message`.
PyObject* exception_with_message(const query::Failure& kind_of, Ref message) {
  PyObject* type = failure_exception_type(kind_of);
  auto* cls = reinterpret_cast<PyTypeObject*>(type);
  // A class whose initialiser is the base one, which only sets the arguments
  // its constructor set already: made by the constructor alone.
  if (cls->tp_init != reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_init)
    return check(PyObject_CallOneArg(type, message.get()));
  Ref args = Ref::steal(check(PyTuple_New(1)));
  PyTuple_SET_ITEM(args.get(), 0, message.release());
  return check(cls->tp_new(cls, args.get(), nullptr));
}

PyObject* message_of(const std::string& text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace

PyObject* failure_exception_with_text(const query::Failure& kind_of, const std::string& text) {
  return exception_with_message(kind_of, Ref::steal(message_of(text)));
}

PyObject* failure_to_exception(const query::Failure& failure) {
  std::string& text = failure_text_buffer();
  failure.write_text(text);
  return failure_exception_with_text(failure, text);
}

SharedFailureMessages::~SharedFailureMessages() {
  if (!slots_) return;
  for (std::size_t i = 0; i < kSlots; ++i) Py_XDECREF(slots_[i].message);
}

PyObject* SharedFailureMessages::exception(const query::FailureRef& failure) {
  // Held by its one holder alone, it meets no other element.
  if (failure.use_count() < 2) return failure_to_exception(*failure);
  if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
  const auto address = reinterpret_cast<std::uintptr_t>(failure.get());
  Slot& slot = slots_[mixhash::mix(address, mixhash::kOdd1) & (kSlots - 1)];
  if (slot.failure != failure) {
    std::string& text = failure_text_buffer();
    failure->write_text(text);
    PyObject* message = message_of(text);
    Py_XSETREF(slot.message, message);
    slot.failure = failure;
  }
  return exception_with_message(*failure, Ref::borrow(slot.message));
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
