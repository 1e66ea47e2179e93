/*
 * Carries Python exceptions through the core and turns record errors back into Python ones.
 * take_python_exception wraps the pending exception as a cause; when the resulting error reaches
 * raise_quorvel_error, the registered converters are tried along its cause chain to recover the
 * original object. If none answers, a built-in exception class is chosen by the error's kind. This
 * code touches Python objects and so must run with the interpreter lock held.
 */
#include "python/errors.hpp"

#include <vector>

#include "core/lasting.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"

namespace rozodudo::py {
namespace {

// A Python exception object held inside the core; its text is taken while the
// interpreter lock is held, so the core may print it from any thread.
class PythonExceptionCause final : public ErrorCause {
 public:
  PythonExceptionCause(PyObject* exception, std::string text)
      : exception_(exception), text_(std::move(text)) {}
  std::string message() const override { return text_; }
  PyObject* exception() const { return exception_.get(); }

 private:
  DetachedRef exception_;
  std::string text_;
};

PyObject* python_exception_of(const ErrorCause& cause) {
  if (auto* p = dynamic_cast<const PythonExceptionCause*>(&cause))
    return Py_NewRef(p->exception());
  return nullptr;
}

std::vector<CauseToException>& converters() {
  static Lasting<std::vector<CauseToException>> list(1, python_exception_of);
  return *list;
}

// Goes from the outermost link inward and tries the converters in registration order on each link,
// so the outermost match wins. The caller owns the reference returned.
PyObject* exception_in_chain(const ErrorCause* link) {
  while (link) {
    for (CauseToException convert : converters())
      if (PyObject* e = convert(*link)) return e;
    link = link->source().get();
  }
  return nullptr;
}

PyObject* exception_class(QuorvelErrorKind kind) {
  using K = QuorvelErrorKind;
  switch (kind) {
    case K::NodeNotFound: case K::NodesNotFound: case K::EdgeNotFound: case K::EdgesNotFound:
    case K::GroupNotFound: case K::GroupsNotFound:
      return PyExc_IndexError;
    case K::NodeAttributeNotFound: case K::EdgeAttributeNotFound: case K::PluginNotFound:
    case K::PluginAlreadyExists:
      return PyExc_KeyError;
    case K::AddressSpaceExhausted:
      return PyExc_OverflowError;
    // The kinds searched for an original exception get here only when their chain held none.
    case K::PluginFailure: case K::WriterFailure: case K::QueryFailure: case K::Conversion:
      return PyExc_RuntimeError;
    case K::Io:
      return PyExc_OSError;
    default:
      return PyExc_ValueError;
  }
}

}  // namespace

void register_cause_converter(CauseToException converter) { converters().push_back(converter); }

SharedErrorCause take_python_exception() {
  PyObject *type, *value, *traceback;
  // Fetching clears the error indicator and passes three owned references, of which the traceback
  // may be null. Normalising then makes value a real exception instance, where it could have been
  // a bare argument or null.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The fetched traceback is separate from the exception; attaching it keeps the original frames
  // visible when the object is raised again.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  ensure(value != nullptr, "a Python exception is pending");
  std::string text;
  try {
    text = object_text(value);
  } catch (const PythonError&) {
    // Its wording was interrupted: the interrupt is what the caller gets.
    Py_DECREF(value);
    return take_python_exception();
  }
  return std::make_shared<PythonExceptionCause>(value, std::move(text));
}

void raise_quorvel_error(const QuorvelError& error) {
  // Relies on declaration order: only PluginFailure and the kinds after it are searched for a
  // Python exception.
  if (error.kind() >= QuorvelErrorKind::PluginFailure) {
    const ErrorCause* first = nullptr;
    UnderlyingError underlying = error.underlying();
    // When the variant holds something else, first stays null and the chain search finds nothing.
    if (auto* cause = std::get_if<const ErrorCause*>(&underlying)) first = *cause;
    if (PyObject* e = exception_in_chain(first)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
      // PyErr_SetObject takes its own reference, so the one from the converter is released here.
      Py_DECREF(e);
      throw PythonError{};
    }
  }
  // Sized, not C-string: a path in a file error may hold a NUL character.
  const std::string message = error.message();
  Ref text = Ref::steal(check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
  PyErr_SetObject(exception_class(error.kind()), text.get());
  throw PythonError{};
}

}  // namespace rozodudo::py
