// The six module functions, each made on request for the module's exec
// step.
#pragma once

#include "frame.hpp"

#include <string_view>

namespace brelm::py {

// A new builtin function object named `name`, bound to `module`; nullptr
// with the exception set.
PyObject *module_function(PyObject *module, std::string_view name);

} // namespace brelm::py
