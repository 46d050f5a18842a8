// The six module functions and the method table the exec step adds them
// from.
#pragma once

#include "frame.hpp"

namespace brelm::py {

// Adds the functions to `module` in their documented order, each name
// appended to `__all__` first. Returns -1 with the exception set.
int add_functions(PyObject *module);

// Appends `name` to the module's `__all__` (created on first use), then sets
// the attribute. Steals nothing.
int add_public(PyObject *module, const char *name, PyObject *value);

} // namespace brelm::py
