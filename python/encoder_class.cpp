/*
 * Defines the Python class that gathers values into one core `Encoder` and then yields the stream
 * as bytes or writes it to a file. The core sits in an optional, and an empty optional is what
 * marks the instance as finished; methods reach it through `open_encoder`, which raises once it is
 * gone. Each call on an instance runs under its exclusive-use flag. Both finishing methods pass
 * the encoder's string map to `keep_string_map`, and `enable_dedup` draws on the kept slot, so a
 * map can serve one encoder after another.
 */
#include "borrow_flag.hpp"
#include "classes.hpp"
#include "encoder.hpp"
#include "files.hpp"
#include "kept_string_map.hpp"
#include "to_python.hpp"
#include "to_value.hpp"

#include <new>
#include <optional>
#include <utility>

namespace brelm::py {

namespace {

struct EncoderObject {
  // Must stay the first member: the casts between `PyObject *` and `EncoderObject *` rely on both
  // having the same address.
  PyObject ob_base;
  BorrowFlag flag;
  std::optional<Encoder> inner; // empty once finished
};

EncoderObject *as_encoder(PyObject *self) {
  return reinterpret_cast<EncoderObject *>(self);
}

PyObject *encoder_new_impl(PyTypeObject *type) {
  // The core encoder first: should it fail, no half-made instance exists.
  Encoder core;
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_encoder(self)->flag) BorrowFlag();
  // Both members must be constructed before the instance is handed out, because `encoder_dealloc`
  // runs their destructors unconditionally. The optional is engaged from the start, so a new
  // encoder is open.
  new (&as_encoder(self)->inner) std::optional<Encoder>(std::move(core));
  return self;
}

void encoder_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  // Destroys the core too if the encoder was never finished; its string map is then not handed to
  // `keep_string_map`.
  as_encoder(self)->inner.~optional();
  as_encoder(self)->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

// The open core encoder, or nullptr with "encoder already finished" raised.
Encoder *open_encoder(EncoderObject &enc) {
  if (!enc.inner) {
    PyErr_SetString(PyExc_RuntimeError, "encoder already finished");
    return nullptr;
  }
  // The pointer leads into `enc.inner` and dangles once the optional is reset, so callers must not
  // use it after that.
  return &*enc.inner;
}

PyObject *enable_dedup_impl(EncoderObject &enc) {
  Encoder *inner = open_encoder(enc);
  if (inner == nullptr) return nullptr;
  // Passes the kept map as an rvalue so the core can take it over instead of starting from a new
  // one.
  inner->enable_dedup(std::move(kept_string_map_slot()));
  Py_RETURN_NONE;
}

// An empty result always comes with a Python exception set, so the caller just returns nullptr.
std::optional<Compression> compression_named(PyObject *comp) {
  // str's own lower() so a subclass cannot substitute its own casing.
  PyRef lowered(
      PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyUnicode_Type), "lower", "O", comp));
  if (!lowered) return std::nullopt;
  static constexpr std::pair<const char *, Compression> kNames[] = {
      {"none", Compression::None},
      {"zstd", Compression::Zstd},
      {"snappy", Compression::Snappy},
      {"lz4", Compression::Lz4},
  };
  // Names are compared in lower case: "LZ4" becomes "lz4" and selects `Compression::Lz4`, while
  // "gzip" matches no entry and falls through to the ValueError, which quotes the name as the
  // caller spelled it.
  for (const auto &[name, code] : kNames)
    if (PyUnicode_CompareWithASCIIString(lowered.get(), name) == 0) return code;
  PyErr_Format(PyExc_ValueError, "unknown compression: %U (expected none, lz4, zstd, snappy)",
               comp);
  return std::nullopt;
}

// `comp` is a str.
PyObject *set_compression_impl(EncoderObject &enc, PyObject *comp) {
  // The name is checked before the encoder's state, so an unknown name on a finished encoder
  // raises ValueError, not RuntimeError.
  auto code = compression_named(comp);
  if (!code) return nullptr;
  Encoder *inner = open_encoder(enc);
  if (inner == nullptr) return nullptr;
  inner->set_compression(*code);
  Py_RETURN_NONE;
}

PyObject *encode_impl(EncoderObject &enc, PyObject *obj) {
  if (!enc.inner) {
    // The conversion still runs first, so its error wins.
    if (check_convertible(obj)) open_encoder(enc);
    // An exception is set on both paths here: the conversion's own or "encoder already finished".
    return nullptr;
  }
  if (!encode_object(*enc.inner, obj)) return nullptr;
  Py_RETURN_NONE;
}

PyObject *finish_impl(EncoderObject &enc) {
  if (open_encoder(enc) == nullptr) return nullptr;
  // Finished from here on, whatever follows, even when the bytes cannot
  // be made.
  Encoder taken = std::move(*enc.inner);
  // Moving out of an optional leaves it engaged around a moved-from `Encoder`; it takes the reset
  // to make later calls see the instance as finished.
  enc.inner.reset();
  PyRef stream = stream_bytes(taken);
  // Runs after the stream is built, and also when building it failed. In that case `stream` is
  // null and the `release` below returns nullptr with the exception still set.
  keep_string_map(taken.release_strings());
  return stream.release();
}

PyObject *finish_to_file_impl(EncoderObject &enc, std::string_view path) {
  Encoder *inner = open_encoder(enc);
  if (inner == nullptr) return nullptr;
  // The instance finishes only once the file holds the stream: a mistyped
  // path or an interrupted write must not lose the buffered values.
  if (!write_whole_file(path, inner->preview().view())) return nullptr;
  // `inner` points into the optional, so the strings must be taken out before the reset destroys
  // the encoder.
  keep_string_map(inner->release_strings());
  enc.inner.reset();
  Py_RETURN_NONE;
}

// Each entry point binds and checks its arguments, takes the instance's
// flag and hands typed values to its `_impl`.

constexpr Signature kNew{"Encoder.__new__()", {}, 0};
PyObject *encoder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_tuple(kNew, args, kwargs, bound)) return nullptr;
    return encoder_new_impl(type);
  });
}

PyObject *enable_dedup(PyObject *self, PyObject *) {
  return guarded([&] { return with_instance<EncoderObject>(self, enable_dedup_impl); });
}

constexpr Signature kSetCompression{"Encoder.set_compression()", {"comp"}, 1};
PyObject *set_compression(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kSetCompression, args, nargs, kwnames, bound)) return nullptr;
    // The type check sits inside the borrow, so a busy instance answers "Already borrowed" before
    // a wrong `comp` type is reported. Binding errors come earlier still, without touching the
    // flag.
    return with_instance<EncoderObject>(self, [&](EncoderObject &enc) -> PyObject * {
      if (!check_type("comp", bound[0], &PyUnicode_Type)) return nullptr;
      return set_compression_impl(enc, bound[0]);
    });
  });
}

constexpr Signature kEncode{"Encoder.encode()", {"obj"}, 1};
PyObject *encode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kEncode, args, nargs, kwnames, bound)) return nullptr;
    // The flag stays held for the whole conversion: if Python code run by it calls back into this
    // encoder, that call raises instead of changing the core halfway through a value.
    return with_instance<EncoderObject>(
        self, [&](EncoderObject &enc) { return encode_impl(enc, bound[0]); });
  });
}

PyObject *finish(PyObject *self, PyObject *) {
  return guarded([&] { return with_instance<EncoderObject>(self, finish_impl); });
}

constexpr Signature kFinishToFile{"Encoder.finish_to_file()", {"path"}, 1};
PyObject *finish_to_file(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_fast(kFinishToFile, args, nargs, kwnames, bound)) return nullptr;
    return with_instance<EncoderObject>(self, [&](EncoderObject &enc) -> PyObject * {
      auto path = str_argument("path", bound[0]);
      return path ? finish_to_file_impl(enc, *path) : nullptr;
    });
  });
}

// With these flags CPython passes a plain array of arguments: `nargs` counts the positional ones,
// and the values for the names in `kwnames` follow them.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kMethods[] = {
    {"enable_dedup", enable_dedup, METH_NOARGS,
     "enable_dedup($self)\n--\n\nEnable string deduplication for subsequent blocks."},
    {"set_compression", as_method(set_compression), kFast,
     "set_compression($self, comp)\n--\n\nSet compression type: \"none\", \"lz4\", \"zstd\", or "
     "\"snappy\"."},
    {"encode", as_method(encode), kFast,
     "encode($self, obj)\n--\n\nEncode a Python value into the current block."},
    {"finish", finish, METH_NOARGS,
     "finish($self)\n--\n\nFlush and finalize the encoder, returning the Brelm binary output as "
     "`bytes`.\nThe encoder cannot be used after this call."},
    {"finish_to_file", as_method(finish_to_file), kFast,
     "finish_to_file($self, path)\n--\n\nFlush and finalize the encoder, writing the output "
     "directly to a file.\nThe encoder cannot be used after this call.\n\nArgs:\n    path: File "
     "path to write the encoded binary data to.\n\nRaises:\n    RuntimeError: If encoding fails "
     "or the encoder was already finished.\n    OSError: If writing to the file fails."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char *>("Encoder()\n--\n\nIncremental Brelm encoder.\n\nExample::\n\n    enc = "
                        "Encoder()\n    enc.enable_dedup()\n    enc.set_compression(\"lz4\")\n    "
                        "enc.encode({\"key\": \"value\"})\n    data = enc.finish()")},
    {Py_tp_new, reinterpret_cast<void *>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(encoder_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE` Python code cannot subclass the type, and the immutable flag stops
// it from setting attributes on the class. The part of the name before the dot becomes
// `__module__`.
PyType_Spec kSpec = {
    "builtins.Encoder",
    sizeof(EncoderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

} // namespace

PyObject *encoder_type() {
  static PyObject *made = nullptr;
  return shared_type(made, kSpec);
}

} // namespace brelm::py
