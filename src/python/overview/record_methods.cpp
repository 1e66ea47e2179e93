/*
 * Answers Python's requests for a summary of a record. Each call first converts its arguments and
 * takes the record into a local value, then builds the summary inside without_gil_whole, and only
 * afterwards creates Python objects or raises. That order matters, because the middle step must
 * not touch Python objects.
 */
#include "python/overview/record_methods.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "overview/build.hpp"
#include "overview/overview_text.hpp"
#include "python/binding/args.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/ref.hpp"
#include "python/conversion/value.hpp"
#include "python/errors.hpp"
#include "python/overview/classes.hpp"
#include "python/querying/failure.hpp"
#include "python/quorvel/record.hpp"

namespace rozodudo::py {
namespace {

// A missing argument and None both mean no limit was given. PyNumber_Index admits integers and
// objects with __index__, so 2.0 is refused with TypeError, and -1 fails in the unsigned
// conversion with OverflowError.
std::optional<uint64_t> truncate_details_argument(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return extract_argument("truncate_details", [&] {
    Ref number = Ref::steal(check(PyNumber_Index(object)));
    const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
    // The error marker is also the largest valid value: 18446744073709551615 converts to the same
    // bits, so only a pending exception tells failure from success.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return static_cast<uint64_t>(value);
  });
}

// The error holds either a record error or a query failure, and each has its own way of becoming a
// Python exception. An alternative added to the variant would need a branch before the std::get.
[[noreturn]] void raise_overview_error(const overview::OverviewError& error) {
  if (const auto* record_error = std::get_if<QuorvelError>(&error)) raise_quorvel_error(*record_error);
  raise_failure(*std::get<query::FailureRef>(error));
}

// Raises Python exceptions, so it must be called after the lock is held again, never inside the
// without_gil_whole body.
template <class T>
T unwrap_overview(Result<T, overview::OverviewError>&& result) {
  if (!result.ok()) raise_overview_error(result.error());
  return std::move(result).value();
}

PyObject* text(const std::string& s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace

PyObject* record_overview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"overview", {"truncate_details"}, 0};
    auto [truncate] = sig.parse(args, nargs, kwnames);
    const std::optional<uint64_t> truncate_details = truncate_details_argument(truncate);
    const Quorvel record = record_of(self);
    auto built =
        without_gil_whole(cells_of(*record.state), [&] { return overview::build_overview(record, truncate_details); });
    return overview_to_python(unwrap_overview(std::move(built)));
  });
}

PyObject* record_group_overview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<2> sig{"group_overview", {"group_index", "truncate_details"}, 1};
    auto [group_index, truncate] = sig.parse(args, nargs, kwnames);
    // The optional is filled on every path that gets past this line, so summarise_group never
    // receives an empty group from here.
    const std::optional<GroupIndex> group =
        extract_argument("group_index", [&] { return extract_identifier(group_index); });
    const std::optional<uint64_t> truncate_details = truncate_details_argument(truncate);
    const Quorvel record = record_of(self);
    auto built = without_gil_whole(cells_of(*record.state),
                                   [&] { return overview::summarise_group(record, group, truncate_details); });
    return group_overview_to_python(unwrap_overview(std::move(built)));
  });
}

// A text form that raises would break interactive sessions and debuggers, so a
// record whose overview fails prints its counts instead.
PyObject* record_repr(PyObject* self) {
  return guarded([&] {
    const Quorvel record = record_of(self);
    // Building and rendering share one section without the lock, as both work on C++ data alone.
    // The Python string is made from the result after it.
    std::string out = without_gil_whole(cells_of(*record.state), [&] {
      std::string rendered;
      auto built = overview::build_overview(record, std::nullopt);
      if (built.ok()) {
        overview::render_overview(built.value(), rendered);
      } else {
        const GraphState& state = *record.state;
        rendered = overview::record_counts_text(state.node_count, state.edge_count, state.groups.group_count);
      }
      return rendered;
    });
    return text(out);
  });
}

}  // namespace rozodudo::py
