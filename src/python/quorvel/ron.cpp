/*
 * Saves a record's state to a RON file and builds a new record from one. Both directions extract
 * the path, call open_pool with an estimate of the work, then run the core function through
 * in_pool_isolated and unwrap its result.
 */
#include "python/quorvel/ron.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/pool.hpp"
#include "core/quorvel/persist/ron_state.hpp"
#include "python/binding/args.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/gil.hpp"
#include "python/conversion/path.hpp"
#include "python/errors.hpp"
#include "python/quorvel/record.hpp"

namespace rozodudo::py {

PyObject* record_to_ron(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"to_ron", {"path"}};
    auto [path] = sig.parse(args, nargs, kwnames);
    const std::string os_path = extract_argument("path", [&] { return extract_os_path(path); });
    // The cell count is the size estimate here, as the state is already in memory.
    open_pool(cells_of(*record_of(self).state));
    unwrap(in_pool_isolated([&] { return to_ron(*record_of(self).state, os_path); }));
    Py_RETURN_NONE;
  });
}

PyObject* record_from_ron(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<1> sig{"from_ron", {"path"}};
    auto [path] = sig.parse(args, nargs, kwnames);
    const std::string os_path = extract_argument("path", [&] { return extract_os_path(path); });
    std::error_code unread;
    const std::uintmax_t bytes = std::filesystem::file_size(os_path, unread);
    // On failure file_size returns the largest uintmax_t, so the error code decides: a missing
    // file counts as 0, and state_from_ron still runs and meets the problem itself.
    open_pool(unread ? 0 : stored_elements(static_cast<std::size_t>(bytes)));
    return record_to_python(unwrap(in_pool_isolated([&] { return state_from_ron(os_path); })));
  });
}

}  // namespace rozodudo::py
