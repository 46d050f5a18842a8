/*
 * Implements the module-level encode, decode, file and text functions and builds their Python
 * function objects. A call enters through a wrapper that binds its arguments inside guarded, so
 * C++ exceptions do not escape into the interpreter, and then runs the conversion on typed values.
 * Results are new references; nullptr means a Python exception is set. Both encoding functions
 * borrow the thread's kept buffer through one helper, and the method table at the end supplies the
 * definitions that module_function looks up by name.
 */
#include "functions.hpp"

#include "encoder.hpp"
#include "files.hpp"
#include "kept_buffer.hpp"
#include "text_functions.hpp"
#include "to_python.hpp"
#include "to_value.hpp"

namespace brelm::py {

namespace {

// `encode` and `encode_to_file` share this: one fresh encoder, default
// settings, one value, and `done` makes the result of the encoder that
// holds it. The core's finish cannot fail, so no "finish error" path exists
// here.
template <class Done> PyObject *encoded(PyObject *obj, Done &&done) {
  // The slot is looked up once and used for both taking and returning the buffer.
  ByteBuffer &kept = kept_buffer_slot();
  Encoder encoder(take_kept_buffer(kept));
  // The result is made while the encoder still holds its output, since done reads from it. The
  // buffer goes back afterwards, whether or not encoding succeeded.
  PyObject *result = encode_object(encoder, obj) ? done(encoder) : nullptr;
  keep_buffer(encoder.release_block(), kept);
  return result;
}

// The span borrows the string's storage, so contents must outlive it and stay unmodified.
std::span<const std::uint8_t> as_bytes(const std::string &contents) {
  return {reinterpret_cast<const std::uint8_t *>(contents.data()), contents.size()};
}

// Each entry point binds and checks its arguments, then hands typed values
// to its `_impl`.

PyObject *encode_impl(PyObject *obj) {
  return encoded(obj, [](const Encoder &encoder) { return stream_bytes(encoder).release(); });
}

// Releasing an empty reference gives nullptr, so a decoding failure passes through with its
// exception set.
PyObject *decode_impl(std::span<const std::uint8_t> data) {
  return decode_stream(data).release();
}

PyObject *encode_to_file_impl(PyObject *obj, std::string_view path) {
  // Encoding first: a refused object leaves an existing file untouched.
  return encoded(obj, [&](const Encoder &encoder) -> PyObject * {
    // The encoder's own bytes are written, without building a bytes object first. On failure
    // write_whole_file has already set the exception.
    if (!write_whole_file(path, encoder.preview().view())) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject *decode_from_file_impl(std::string_view path) {
  // The local string owns the file's bytes for the whole of the decode, which reads them through a
  // view.
  auto contents = read_whole_file(path);
  return contents ? decode_stream(as_bytes(*contents)).release() : nullptr;
}

constexpr Signature kEncode{"encode()", {"obj"}, 1};
PyObject *encode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    // After a successful bind, slot 0 is never nullptr because the parameter is required. No type
    // check follows, as the object's type is left to encode_object.
    if (!bind_fast(kEncode, args, nargs, kwnames, bound)) return nullptr;
    return encode_impl(bound[0]);
  });
}

constexpr Signature kDecode{"decode()", {"data"}, 1};
PyObject *decode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    // The order matters: the slot holds a usable object only once binding has succeeded. A
    // bytearray is refused here, with "argument 'data': 'bytearray' object is not an instance of
    // 'bytes'".
    if (!bind_fast(kDecode, args, nargs, kwnames, bound) || !check_bytes("data", bound[0]))
      return nullptr;
    return decode_impl(bytes_view(bound[0]));
  });
}

constexpr Signature kEncodeToFile{"encode_to_file()", {"obj", "path"}, 2};
PyObject *encode_to_file(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kEncodeToFile, args, nargs, kwnames, bound)) return nullptr;
    // The path is converted before any encoding, so a wrong path type is reported even when the
    // object could not be encoded either. Only str and its subclasses pass; a pathlib.Path is
    // refused with TypeError.
    auto path = str_argument("path", bound[1]);
    return path ? encode_to_file_impl(bound[0], *path) : nullptr;
  });
}

constexpr Signature kDecodeFromFile{"decode_from_file()", {"path"}, 1};
PyObject *decode_from_file(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kDecodeFromFile, args, nargs, kwnames, bound)) return nullptr;
    auto path = str_argument("path", bound[0]);
    return path ? decode_from_file_impl(*path) : nullptr;
  });
}

constexpr Signature kParseText{"parse_text()", {"text"}, 1};
PyObject *parse_text(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kParseText, args, nargs, kwnames, bound)) return nullptr;
    // The view points into the str's cached UTF-8, which the caller's argument keeps alive during
    // the parse.
    auto text = str_argument("text", bound[0]);
    if (!text) return nullptr;
    return object_of_text(*text).release();
  });
}

constexpr std::uint64_t kDefaultIndent = 2;
// One of the two parameters is required, so pretty_print(x) does not meet the fast path's full
// count and binds through bind_keywords, leaving slot 1 as nullptr.
constexpr Signature kPrettyPrint{"pretty_print()", {"obj", "indent"}, 1};
PyObject *pretty_print(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kPrettyPrint, args, nargs, kwnames, bound)) return nullptr;
    std::uint64_t indent = kDefaultIndent;
    // Only an omitted indent takes the default. An explicit None is a given argument and fails in
    // index_argument with TypeError.
    if (bound[1] != nullptr) {
      auto given = index_argument("indent", bound[1]);
      if (!given) return nullptr;
      indent = *given;
    }
    return text_of(bound[0], static_cast<std::size_t>(indent)).release();
  });
}

// These flags must match the FastFunction parameter list: as_method casts the type away, so the
// compiler cannot catch a mismatch.
constexpr int kFastFlags = METH_FASTCALL | METH_KEYWORDS;

// Function objects keep a pointer to their entry, so the table must have static lifetime. It is
// walked by range and needs no null terminator. The part of each docstring before the "--" line
// becomes the function's text signature, so the indent=2 shown there has to change together with
// kDefaultIndent.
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

PyObject *module_function(PyObject *module, std::string_view name) {
  for (PyMethodDef &def : kFunctions) {
    if (name != def.ml_name) continue;
    // The new function takes its own references to the module and its name, so the local one can
    // be dropped on return. The name becomes the function's __module__. The last argument is a
    // defining class, which plain functions do not have.
    PyRef module_name(PyModule_GetNameObject(module));
    return module_name ? PyCMethod_New(&def, module, module_name.get(), nullptr) : nullptr;
  }
  // Names come from the module's own list, so one without a table entry is a broken invariant and
  // not a caller's error.
  raise_internal_fault("no such module function");
  return nullptr;
}

} // namespace brelm::py
