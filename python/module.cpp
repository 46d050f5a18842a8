// Module entry: multi-phase initialisation whose exec step adds the nine
// public names in their documented order.
#include "classes.hpp"
#include "frame.hpp"
#include "functions.hpp"

namespace brelm::py {

namespace {

constexpr const char *kVersion = "1.1.2";

int exec_module(PyObject *module) {
  // The fault type exists before any call could need it.
  if (internal_fault_type() == nullptr) return -1;
  PyRef version(PyUnicode_FromString(kVersion));
  if (!version || add_public(module, "__version__", version.get()) < 0) return -1;
  if (add_functions(module) < 0) return -1;
  PyRef encoder(encoder_type());
  if (!encoder || add_public(module, "Encoder", encoder.get()) < 0) return -1;
  PyRef decoder(decoder_type());
  if (!decoder || add_public(module, "BrelmDecoder", decoder.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_brelm_native",
    "Native extension of the Brelm serialization format.\n\n"
    "Provides high-performance encode/decode for the Brelm binary format.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace brelm::py

PyMODINIT_FUNC PyInit__brelm_native() {
  return PyModuleDef_Init(&brelm::py::kModule);
}
