// Module entry: multi-phase initialisation whose exec step adds the nine
// public names in their documented order, and the list of those names.
#include "classes.hpp"
#include "frame.hpp"
#include "functions.hpp"
#include "py_walk.hpp"

#include <string_view>

namespace brelm::py {

namespace {

constexpr const char *kVersion = "1.1.2";

PyObject *version(PyObject *, std::string_view) {
  return PyUnicode_FromString(kVersion);
}
PyObject *encoder_class(PyObject *, std::string_view) {
  return encoder_type();
}
PyObject *decoder_class(PyObject *, std::string_view) {
  return decoder_type();
}

// The public names in their documented order, each with the maker of its
// object; `__all__` lists them in this order.
struct PublicName {
  std::string_view name;
  PyObject *(*make)(PyObject *module, std::string_view name);
};
constexpr PublicName kPublicNames[] = {
    {"__version__", version},
    {"encode", module_function},
    {"decode", module_function},
    {"encode_to_file", module_function},
    {"decode_from_file", module_function},
    {"parse_text", module_function},
    {"pretty_print", module_function},
    {"Encoder", encoder_class},
    {"BrelmDecoder", decoder_class},
};

// Each name joins `__all__` just before its attribute is set.
int exec_module(PyObject *module) {
  // The fault type exists before any call could need it.
  if (internal_fault_type() == nullptr) return -1;
  if (!settle_dict_reading()) return -1;
  PyRef all(PyList_New(0));
  if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  for (const PublicName &entry : kPublicNames) {
    PyRef object(entry.make(module, entry.name));
    if (!object) return -1;
    PyRef name(
        PyUnicode_FromStringAndSize(entry.name.data(), static_cast<Py_ssize_t>(entry.name.size())));
    if (!name || PyList_Append(all.get(), name.get()) < 0 ||
        PyObject_SetAttr(module, name.get(), object.get()) < 0)
      return -1;
  }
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
