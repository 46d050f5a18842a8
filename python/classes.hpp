// The two classes: heap types created once per process and registered on
// every module object.
#pragma once

#include "frame.hpp"

namespace brelm::py {

// New references to the class objects, created on first use; nullptr with
// the exception set.
PyObject *encoder_type();
PyObject *decoder_type();

// RuntimeError "Already borrowed", the answer to a second concurrent or
// re-entrant call on one instance.
void raise_already_borrowed();

} // namespace brelm::py
