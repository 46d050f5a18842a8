#include "classes.hpp"

namespace brelm::py {

void raise_already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

PyObject *shared_type(PyObject *&made, PyType_Spec &spec) {
  if (made == nullptr) made = PyType_FromSpec(&spec);
  return Py_XNewRef(made);
}

} // namespace brelm::py
