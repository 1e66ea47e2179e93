#pragma once
// File paths from Python: a str, bytes or path-like object, as os.fspath takes
// them, turned into the operating system's bytes (a str through the file-system
// encoding, undecodable bytes restored from their surrogate escapes).
#include <Python.h>

#include <string>

namespace rozodudo::py {

// Throws PythonError: TypeError for any other object.
std::string extract_os_path(PyObject* object);

}  // namespace rozodudo::py
