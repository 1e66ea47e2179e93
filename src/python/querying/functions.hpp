#pragma once
// The module functions `nodes`, `edges` and `groups` of `querying`.
#include <Python.h>

#include <array>

namespace rozodudo::py {

// In registration order: edges, groups, nodes.
std::array<PyMethodDef*, 3> root_expression_functions();

}  // namespace rozodudo::py
