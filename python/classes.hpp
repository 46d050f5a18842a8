// The two classes: heap types created once per process and registered on
// every module object.
#pragma once

#include "borrow_flag.hpp"
#include "frame.hpp"

namespace brelm::py {

// New references to the class objects, created on first use; nullptr with
// the exception set.
PyObject *encoder_type();
PyObject *decoder_type();

// RuntimeError "Already borrowed", the answer to a second concurrent or
// re-entrant call on one instance.
void raise_already_borrowed();

// A class object made from `spec` on the first registration and shared by
// every module object after it; a new reference, or nullptr with the
// exception set.
PyObject *shared_type(PyObject *&made, PyType_Spec &spec);

// Runs a method body with the instance's exclusive-use flag held; the flag
// is released on every path out. Called inside the method's `guarded`.
template <class Instance, class Body> PyObject *with_instance(PyObject *self, Body &&body) {
  auto &instance = *reinterpret_cast<Instance *>(self);
  Borrow borrow(instance.flag);
  if (!borrow.held()) {
    raise_already_borrowed();
    return nullptr;
  }
  return body(instance);
}

} // namespace brelm::py
