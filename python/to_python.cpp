#include "to_python.hpp"

#include "decoder.hpp"
#include "str_from_utf8.hpp"
#include "utf8.hpp"

#include <optional>
#include <vector>

namespace brelm::py {

// The text arrives validated. ASCII, by far the most common case, is copied
// straight into a new compact string. Other text is sized in one pass (the
// code points are the bytes that do not continue a character, and the
// largest lead byte fixes the width) and decoded in a second, into a string
// of exactly its final width and length.
PyBuilder::Node PyBuilder::str_value(std::string_view utf8) {
  const auto size = static_cast<Py_ssize_t>(utf8.size());
  if (is_ascii(utf8)) return PyRef(str_from_utf8(utf8, size, 127));
  std::uint8_t top = 0;
  Py_ssize_t continuations = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<std::uint8_t>(c);
    top = byte > top ? byte : top;
    continuations += (byte & 0xC0) == 0x80;
  }
  // Leads C2 and C3 start U+0080 to U+00FF; up to EF, U+FFFF; F0 and up, beyond.
  const Py_UCS4 widest = top <= 0xC3 ? 0xFF : top < 0xF0 ? 0xFFFF : 0x10FFFF;
  return PyRef(str_from_utf8(utf8, size - continuations, widest));
}

// The list is created with room for the hinted elements and filled in place;
// `ob_size` counts the filled slots, so a list abandoned half way releases
// exactly what it holds.
PyBuilder::Node PyBuilder::array(std::size_t reserve_hint) {
  PyRef list = created(PyList_New(static_cast<Py_ssize_t>(reserve_hint)));
  if (list) Py_SET_SIZE(list.get(), 0);
  return list;
}

bool PyBuilder::array_push(Node &array, Node &&element) {
  auto *list = reinterpret_cast<PyListObject *>(array.get());
  const Py_ssize_t size = Py_SIZE(list);
  if (size < list->allocated) {
    PyList_SET_ITEM(array.get(), size, element.release());
    Py_SET_SIZE(list, size + 1);
    return true;
  }
  return PyList_Append(array.get(), element.get()) == 0;
}

bool PyBuilder::object_put(Node &object, std::string_view key, Node &&value) {
  PyRef name = str_value(key);
  return name && PyDict_SetItem(object.get(), name.get(), value.get()) == 0;
}

PyRef stream_bytes(const Encoder &encoder) {
  const Encoder::Plan plan = encoder.plan();
  PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(plan.size));
  if (out == nullptr) {
    raise_creation_failure();
    return {};
  }
  encoder.write_stream(plan, reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(out)));
  return PyRef(out);
}

namespace {

std::optional<std::vector<PyRef>> decode_values(std::span<const std::uint8_t> data) {
  PyBuilder builder;
  Decoder decoder(data);
  auto values = decoder.decode_all(builder);
  if (!values) {
    if (values.error().error)
      raise_core_error(PyExc_RuntimeError, "decode error: ", *values.error().error);
    return std::nullopt;
  }
  return std::move(*values);
}

PyRef as_list(std::vector<PyRef> &values) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) {
    raise_creation_failure();
    return {};
  }
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), values[i].release());
  return list;
}

} // namespace

PyRef decode_stream(std::span<const std::uint8_t> data) {
  auto values = decode_values(data);
  if (!values) return {};
  if (values->size() == 1) return std::move(values->front());
  return as_list(*values);
}

PyRef decode_stream_as_list(std::span<const std::uint8_t> data) {
  auto values = decode_values(data);
  return values ? as_list(*values) : PyRef();
}

} // namespace brelm::py
