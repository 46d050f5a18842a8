#include "classes.hpp"

namespace brelm::py {

void raise_already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

PyObject *shared_type(PyObject *&made, PyType_Spec &spec) {
  // Two module objects may be executed at once on a free-threaded build; the
  // lock detaches a waiting thread, so it cannot deadlock with the GIL.
  static PyMutex creating{};
  PyMutex_Lock(&creating);
  if (made == nullptr) made = PyType_FromSpec(&spec);
  PyObject *type = Py_XNewRef(made);
  PyMutex_Unlock(&creating);
  return type;
}

} // namespace brelm::py
