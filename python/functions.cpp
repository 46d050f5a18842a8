#include "functions.hpp"

#include "encoder.hpp"
#include "files.hpp"
#include "text_functions.hpp"
#include "to_python.hpp"
#include "to_value.hpp"

namespace brelm::py {

namespace {

// `encode` and `encode_to_file` share this: one fresh encoder, default
// settings, one value. The core's finish cannot fail, so no "finish error"
// path exists here.
std::optional<Encoder> encode_whole(PyObject *obj) {
  std::optional<Encoder> encoder(std::in_place);
  if (!encode_object(*encoder, obj)) return std::nullopt;
  return encoder;
}

constexpr Signature kEncode{"encode()", {"obj"}, 1};
PyObject *encode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kEncode, args, nargs, kwnames, bound)) return nullptr;
    auto encoder = encode_whole(bound[0]);
    return encoder ? stream_bytes(*encoder).release() : nullptr;
  });
}

constexpr Signature kDecode{"decode()", {"data"}, 1};
PyObject *decode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kDecode, args, nargs, kwnames, bound) || !check_bytes("data", bound[0]))
      return nullptr;
    return decode_stream(bytes_view(bound[0]), false).release();
  });
}

constexpr Signature kEncodeToFile{"encode_to_file()", {"obj", "path"}, 2};
PyObject *encode_to_file(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kEncodeToFile, args, nargs, kwnames, bound)) return nullptr;
    auto path = str_argument("path", bound[1]);
    if (!path) return nullptr;
    // Encoding first: a refused object leaves an existing file untouched.
    auto encoder = encode_whole(bound[0]);
    if (!encoder || !write_whole_file(*path, encoder->preview().view())) return nullptr;
    Py_RETURN_NONE;
  });
}

constexpr Signature kDecodeFromFile{"decode_from_file()", {"path"}, 1};
PyObject *decode_from_file(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kDecodeFromFile, args, nargs, kwnames, bound)) return nullptr;
    auto path = str_argument("path", bound[0]);
    if (!path) return nullptr;
    auto contents = read_whole_file(*path);
    if (!contents) return nullptr;
    return decode_stream(
               {reinterpret_cast<const std::uint8_t *>(contents->data()), contents->size()}, false)
        .release();
  });
}

constexpr Signature kParseText{"parse_text()", {"text"}, 1};
PyObject *parse_text(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kParseText, args, nargs, kwnames, bound)) return nullptr;
    auto text = str_argument("text", bound[0]);
    if (!text) return nullptr;
    return object_of_text(*text).release();
  });
}

constexpr std::uint64_t kDefaultIndent = 2;
constexpr Signature kPrettyPrint{"pretty_print()", {"obj", "indent"}, 1};
PyObject *pretty_print(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kPrettyPrint, args, nargs, kwnames, bound)) return nullptr;
    std::uint64_t indent = kDefaultIndent;
    if (bound[1] != nullptr) {
      auto given = index_argument("indent", bound[1]);
      if (!given) return nullptr;
      indent = *given;
    }
    return text_of(bound[0], static_cast<std::size_t>(indent)).release();
  });
}

constexpr int kFastFlags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kFunctions[] = {
    {"encode", as_method(encode), kFastFlags,
     "encode(obj)\n--\n\nEncode a Python object (dict, list, str, int, float, bytes, bool, "
     "None)\ninto Brelm binary format, returned as `bytes`."},
    {"decode", as_method(decode), kFastFlags,
     "decode(data)\n--\n\nDecode Brelm binary `bytes` into Python objects.\n\nReturns a single "
     "value if the data contains exactly one top-level value,\nor a list of values otherwise."},
    {"encode_to_file", as_method(encode_to_file), kFastFlags,
     "encode_to_file(obj, path)\n--\n\nEncode a Python object and write the binary output to a "
     "file.\n\nArgs:\n    obj: The Python object to encode (dict, list, str, int, float, bytes, "
     "bool, None).\n    path: File path to write the encoded binary data to.\n\nRaises:\n    "
     "RuntimeError: If encoding fails.\n    OSError: If writing to the file fails."},
    {"decode_from_file", as_method(decode_from_file), kFastFlags,
     "decode_from_file(path)\n--\n\nRead a Brelm binary file and decode it into Python "
     "objects.\n\nArgs:\n    path: File path to read the binary data from.\n\nReturns:\n    The "
     "decoded Python object (single value or list of values).\n\nRaises:\n    RuntimeError: If "
     "decoding fails.\n    OSError: If reading the file fails."},
    {"parse_text", as_method(parse_text), kFastFlags,
     "parse_text(text)\n--\n\nParse Brelm human-readable text notation into a Python "
     "object.\n\nArgs:\n    text: A string in Brelm text format.\n\nReturns:\n    The parsed "
     "Python object.\n\nRaises:\n    ValueError: If the text cannot be parsed."},
    {"pretty_print", as_method(pretty_print), kFastFlags,
     "pretty_print(obj, indent=2)\n--\n\nPretty-print a Python object in Brelm human-readable "
     "text notation.\n\nArgs:\n    obj: The Python object to format.\n    indent: Number of "
     "spaces per indentation level (default: 2).\n\nReturns:\n    A string in Brelm text "
     "format.\n\nRaises:\n    TypeError: If the object cannot be converted to a Brelm value."},
};

} // namespace

int add_public(PyObject *module, const char *name, PyObject *value) {
  PyObject *existing = nullptr;
  if (PyObject_GetOptionalAttrString(module, "__all__", &existing) < 0) return -1;
  PyRef all(existing);
  if (!all) {
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int add_functions(PyObject *module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef &def : kFunctions) {
    PyRef function(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!function || add_public(module, def.ml_name, function.get()) < 0) return -1;
  }
  return 0;
}

} // namespace brelm::py
