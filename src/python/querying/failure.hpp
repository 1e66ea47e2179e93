#pragma once
// Query failures as Python exceptions: the class named after the failure's kind
// (TypeError for OperationNotApplicable, QueryError for a kind without a class of
// its own), the failure's text as the one argument.
#include <Python.h>

#include <memory>

#include "query/error/failure.hpp"

namespace rozodudo::py {

PyObject* failure_exception_type(const query::Failure& failure);
// A new exception instance, not raised (results carry failed elements so).
PyObject* failure_to_exception(const query::Failure& failure);
// The same for a failure of `kind_of`'s kind whose text is `text`: one kept
// unmade, its text written from its parts.
PyObject* failure_exception_with_text(const query::Failure& kind_of, const std::string& text);
// The one buffer for such texts, cleared: used under the interpreter lock, one text at a time.
std::string& failure_text_buffer();
// Raises the failure's exception. Throws PythonError.
[[noreturn]] void raise_failure(const query::Failure& failure);

// The message objects of failures that several elements hold, each written
// once and given to every exception of it: a group's failure broadcast to its
// members lists the whole group, and a text per member would cost the group's
// size squared. A few are kept at a time, each held, so that its address
// stands for no other failure while kept; used under the interpreter lock.
class SharedFailureMessages {
 public:
  SharedFailureMessages() = default;
  SharedFailureMessages(const SharedFailureMessages&) = delete;
  SharedFailureMessages& operator=(const SharedFailureMessages&) = delete;
  ~SharedFailureMessages();
  // A new exception of `failure`, as `failure_to_exception` makes it.
  PyObject* exception(const query::FailureRef& failure);

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    query::FailureRef failure;
    PyObject* message = nullptr;
  };
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace rozodudo::py
