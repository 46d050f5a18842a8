/*
 * Defines the Python class that decodes a whole Brelm stream into a list, once per instance.
 * Construction copies the caller's bytes into the instance; `decode_all` then takes the instance's
 * flag, marks it consumed and passes the copy to `decode_stream_as_list`. The tables at the end
 * describe the class to CPython, and `shared_type` builds it from them.
 */
#include "borrow_flag.hpp"
#include "classes.hpp"
#include "to_python.hpp"

#include <new>
#include <string>

namespace brelm::py {

namespace {

struct DecoderObject {
  PyObject ob_base;
  BorrowFlag flag;
  bool consumed;
  // The instance's own copy: the caller's bytes object is not kept.
  std::string data;
};

DecoderObject *as_decoder(PyObject *self) {
  return reinterpret_cast<DecoderObject *>(self);
}

// The copy is made before `tp_alloc` because it may throw, and at that point there is no instance
// to clean up. Moving the string in afterwards cannot throw.
PyObject *decoder_new_impl(PyTypeObject *type, std::span<const std::uint8_t> data) {
  std::string copy(reinterpret_cast<const char *>(data.data()), data.size());
  PyObject *self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  DecoderObject *dec = as_decoder(self);
  // `tp_alloc` hands back zeroed memory and runs no constructors, so the C++ members are built in
  // place; `decoder_dealloc` destroys them by hand.
  new (&dec->flag) BorrowFlag();
  dec->consumed = false;
  new (&dec->data) std::string(std::move(copy));
  return self;
}

void decoder_dealloc(PyObject *self) {
  // An instance of a heap type owns a reference to its type, so the type is read before the memory
  // is freed and released last.
  PyTypeObject *type = Py_TYPE(self);
  using std::string;
  as_decoder(self)->data.~string();
  as_decoder(self)->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *decode_all_impl(DecoderObject &dec) {
  if (dec.consumed) {
    PyErr_SetString(PyExc_RuntimeError, "decoder already consumed");
    return nullptr;
  }
  // Used up before decoding, so a failed call uses it up too.
  dec.consumed = true;
  return decode_stream_as_list(
             {reinterpret_cast<const std::uint8_t *>(dec.data.data()), dec.data.size()})
      .release();
}

// Each entry point binds and checks its arguments, takes the instance's
// flag and hands typed values to its `_impl`.

constexpr Signature kNew{"BrelmDecoder.__new__()", {"data"}, 1};
PyObject *decoder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  return guarded([&]() -> PyObject * {
    Bound bound;
    if (!bind_tuple(kNew, args, kwargs, bound) || !check_bytes("data", bound[0])) return nullptr;
    return decoder_new_impl(type, bytes_view(bound[0]));
  });
}

PyObject *decode_all(PyObject *self, PyObject *) {
  return guarded([&] { return with_instance<DecoderObject>(self, decode_all_impl); });
}

PyMethodDef kMethods[] = {
    {"decode_all", decode_all, METH_NOARGS,
     "decode_all($self)\n--\n\nDecode all values from the binary data."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char *>("BrelmDecoder(data)\n--\n\nIncremental Brelm "
                                   "decoder.\n\nExample::\n\n    dec = Decoder(data)\n    values "
                                   "= dec.decode_all()")},
    {Py_tp_new, reinterpret_cast<void *>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decoder_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "builtins.BrelmDecoder",
    sizeof(DecoderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

} // namespace

// A failed creation leaves `made` null, so the next call tries again.
PyObject *decoder_type() {
  static PyObject *made = nullptr;
  return shared_type(made, kSpec);
}

} // namespace brelm::py
