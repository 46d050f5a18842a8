#include "to_python.hpp"

#include "decoder.hpp"
#include "utf8.hpp"

#include <optional>
#include <vector>

namespace brelm::py {

// Text that comes without its shape (the text parser's, when its scan found
// more than ASCII) arrives validated, so it is only measured.
PyBuilder::Node PyBuilder::str_value(std::string_view utf8) {
  return str_value(utf8, well_formed_utf8_shape(reinterpret_cast<const std::uint8_t *>(utf8.data()),
                                                utf8.size()));
}

// The list is created with room for the hinted elements and filled in place;
// `ob_size` counts the filled slots, so a list abandoned half way releases
// exactly what it holds.
PyBuilder::Node PyBuilder::array(std::size_t reserve_hint) {
  PyRef list = created(PyList_New(static_cast<Py_ssize_t>(reserve_hint)));
  if (list) Py_SET_SIZE(list.get(), 0);
  return list;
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

// A stop carries the decoder's error, if any; a builder's own is raised already.
void raise_stop(const DecodeStop &stop) {
  if (stop.error) raise_core_error(PyExc_RuntimeError, "decode error: ", *stop.error);
}

// The rest of the stream, after the values already read.
std::optional<std::vector<PyRef>> decode_rest(Decoder &decoder, PyBuilder &builder,
                                              std::vector<PyRef> values) {
  auto rest = decoder.decode_all(builder);
  if (!rest) {
    raise_stop(rest.error());
    return std::nullopt;
  }
  for (PyRef &value : *rest)
    values.push_back(std::move(value));
  return values;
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

// Most streams hold one value, handed out as it is: no vector is built
// around it unless a second one follows.
PyRef decode_stream(std::span<const std::uint8_t> data) {
  PyBuilder builder;
  Decoder decoder(data);
  auto first = decoder.decode_next(builder);
  if (!first) {
    raise_stop(first.error());
    return {};
  }
  std::vector<PyRef> values;
  if (*first) {
    auto second = decoder.decode_next(builder);
    if (!second) {
      raise_stop(second.error());
      return {};
    }
    if (!*second) return std::move(**first);
    values.push_back(std::move(**first));
    values.push_back(std::move(**second));
  }
  auto all = decode_rest(decoder, builder, std::move(values));
  return all ? as_list(*all) : PyRef();
}

PyRef decode_stream_as_list(std::span<const std::uint8_t> data) {
  PyBuilder builder;
  Decoder decoder(data);
  auto all = decode_rest(decoder, builder, {});
  return all ? as_list(*all) : PyRef();
}

} // namespace brelm::py
