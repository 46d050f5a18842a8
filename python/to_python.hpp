// From the core to Python objects: a builder the decoder and the text parser
// feed directly, so neither materialises an intermediate tree.
#pragma once

#include "encoder.hpp"
#include "frame.hpp"
#include "key_hashes.hpp"
#include "str_from_utf8.hpp"
#include "utf8.hpp"

#include <span>
#include <string_view>

namespace brelm::py {

// Every method returns a new reference or an empty PyRef with the exception
// set. A failed creation goes through `raise_creation_failure`; a failed
// append or store passes the interpreter's exception unchanged.
class PyBuilder {
public:
  using Node = PyRef;

  Node null_value() { return PyRef(Py_NewRef(Py_None)); }
  Node bool_value(bool b) { return PyRef(Py_NewRef(b ? Py_True : Py_False)); }
  Node uint_value(std::uint64_t u) { return created(PyLong_FromUnsignedLongLong(u)); }
  Node int_value(std::int64_t i) { return created(PyLong_FromLongLong(i)); }
  Node float_value(double d) { return created(PyFloat_FromDouble(d)); }
  Node str_value(std::string_view utf8);
  // Text whose shape the reader measured while validating it.
  Node str_value(std::string_view utf8, Utf8Shape shape) {
    return PyRef(str_from_utf8(utf8, static_cast<Py_ssize_t>(shape.chars),
                               static_cast<Py_UCS4>(shape.widest)));
  }
  Node bytes_value(std::span<const std::uint8_t> bytes) {
    return created(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
  }
  Node array(std::size_t reserve_hint);
  // The list was created with room for the hinted elements, and `ob_size`
  // counts the filled slots (see `array`).
  bool array_push(Node &array, Node &&element) {
    auto *list = reinterpret_cast<PyListObject *>(array.get());
    const Py_ssize_t size = Py_SIZE(list);
    if (size < list->allocated) [[likely]] {
      PyList_SET_ITEM(array.get(), size, element.release());
      Py_SET_SIZE(list, size + 1);
      return true;
    }
    return PyList_Append(array.get(), element.get()) == 0;
  }
  Node object(std::size_t) { return created(PyDict_New()); }
  bool object_put(Node &object, std::string_view key, Node &&value) {
    return put_key(object, key, str_value(key), value);
  }
  bool object_put(Node &object, std::string_view key, Utf8Shape shape, Node &&value) {
    return put_key(object, key, str_value(key, shape), value);
  }
  bool failed(const Node &node) const noexcept { return !node; }

private:
  KeyHashes &key_hashes_ = key_hashes_slot();
  bool put_key(Node &object, std::string_view key, const PyRef &name, const Node &value) {
    if (!name) return false;
    key_hashes_.settle(name.get(), key);
    return PyDict_SetItem(object.get(), name.get(), value.get()) == 0;
  }
  static PyRef created(PyObject *obj) {
    if (obj == nullptr) [[unlikely]]
      raise_creation_failure();
    return PyRef(obj);
  }
};

// The encoder's finished stream, written straight into a new bytes object.
PyRef stream_bytes(const Encoder &encoder);

// The values of a stream as Python objects: the one value itself, or a list
// of zero or several. Decoder failures raise RuntimeError "decode error: ...".
PyRef decode_stream(std::span<const std::uint8_t> data);
// The same values, as a list in every case.
PyRef decode_stream_as_list(std::span<const std::uint8_t> data);

} // namespace brelm::py
