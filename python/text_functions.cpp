#include "text_functions.hpp"

#include "kept_buffer.hpp"
#include "py_walk.hpp"
#include "text/parser.hpp"
#include "text/writer.hpp"
#include "to_python.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

namespace brelm::py {

namespace {

// Hands the walk's calls to the core's text writer, which refuses nothing
// but strings that are not text.
//
// The text is written in code units of the widest str seen so far, so that
// each str is copied as it is held and the finished text is its own str's
// data: it starts in one-byte units and moves to wider ones, once each at
// most, when a wider str arrives.
class TextSink {
public:
  TextSink(std::size_t indent, ByteBuffer buffer) noexcept
      : writer_(std::in_place_index<0>, indent, std::move(buffer)) {}

  bool write_null() {
    return write([](auto &w) { w.write_null(); });
  }
  bool write_bool(bool b) {
    return write([b](auto &w) { w.write_bool(b); });
  }
  bool write_uint(std::uint64_t u) {
    return write([u](auto &w) { w.write_uint(u); });
  }
  bool write_int(std::int64_t i) {
    return write([i](auto &w) { w.write_int(i); });
  }
  bool write_float(double d) {
    return write([d](auto &w) { w.write_float(d); });
  }
  bool write_str(PyObject *str) {
    return write_units(str, [str](auto &w, auto units) {
      if constexpr (sizeof(units[0]) == 1) {
        w.write_str(units);
        return true;
      } else {
        return w.write_str(units) || refuse_unencodable(str);
      }
    });
  }
  bool write_bytes(std::span<const std::uint8_t> bytes) {
    return write([bytes](auto &w) { w.write_bytes(bytes); });
  }
  bool begin_array(std::size_t size) {
    return write([size](auto &w) { w.begin_array(size); });
  }
  bool end_array(std::size_t, std::size_t) {
    return write([](auto &w) { w.end_array(); });
  }
  bool begin_object(std::size_t) {
    return write([](auto &w) { w.begin_object(); });
  }
  bool write_key(PyObject *key) {
    return write_units(key, [](auto &w, auto units) {
      w.write_key(units);
      return true;
    });
  }
  bool end_object(std::size_t, std::size_t) {
    return write([](auto &w) { w.end_object(); });
  }

  // The finished text as a str: its units are already those of the str,
  // whose widest character every string written told.
  PyRef to_str() const {
    return std::visit(
        [this](const auto &w) {
          const auto units = w.units();
          PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(units.size()), widest_);
          if (text == nullptr)
            raise_creation_failure();
          else
            std::memcpy(PyUnicode_DATA(text), units.data(), units.size_bytes());
          return PyRef(text);
        },
        writer_);
  }

  ByteBuffer release() noexcept {
    return std::visit([](auto &w) { return w.release(); }, writer_);
  }

private:
  using Writers = std::variant<text::BasicTextWriter<Py_UCS1>, text::BasicTextWriter<Py_UCS2>,
                               text::BasicTextWriter<Py_UCS4>>;

  template <class Call> bool write(Call call) {
    std::visit(call, writer_);
    return true;
  }

  // Calls `call(writer, units)` with the str's code units, after moving the
  // text to units as wide as the str's when they are narrower.
  template <class Call> bool write_units(PyObject *str, Call call) {
    const int kind = PyUnicode_KIND(str);
    if (kind != PyUnicode_1BYTE_KIND) widen_to(kind);
    widest_ = std::max(widest_, PyUnicode_MAX_CHAR_VALUE(str));
    const void *data = PyUnicode_DATA(str);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    return std::visit(
        [&]<class Unit>(text::BasicTextWriter<Unit> &w) {
          if (kind == PyUnicode_1BYTE_KIND)
            return call(w, std::span(static_cast<const Py_UCS1 *>(data), length));
          if constexpr (sizeof(Unit) >= 2)
            if (kind == PyUnicode_2BYTE_KIND)
              return call(w, std::span(static_cast<const Py_UCS2 *>(data), length));
          if constexpr (sizeof(Unit) >= 4)
            return call(w, std::span(static_cast<const Py_UCS4 *>(data), length));
          std::unreachable();
        },
        writer_);
  }

  void widen_to(int kind) {
    if (kind == PyUnicode_2BYTE_KIND && writer_.index() == 0) {
      text::BasicTextWriter<Py_UCS2> wider(std::move(std::get<0>(writer_)));
      writer_ = std::move(wider);
    } else if (kind == PyUnicode_4BYTE_KIND && writer_.index() != 2) {
      text::BasicTextWriter<Py_UCS4> wider =
          writer_.index() == 0 ? text::BasicTextWriter<Py_UCS4>(std::move(std::get<0>(writer_)))
                               : text::BasicTextWriter<Py_UCS4>(std::move(std::get<1>(writer_)));
      writer_ = std::move(wider);
    }
  }

  Writers writer_;
  Py_UCS4 widest_ = 127;
};

} // namespace

PyRef text_of(PyObject *obj, std::size_t indent) {
  TextSink sink(indent, take_kept_buffer());
  const bool written = Walk<TextSink>(sink).value(obj);
  PyRef text = written ? sink.to_str() : PyRef();
  keep_buffer(sink.release());
  return text;
}

PyRef object_of_text(std::string_view utf8) {
  PyBuilder builder;
  auto parsed = text::Parser<PyBuilder>(utf8, builder).parse_document();
  if (parsed) return std::move(*parsed);
  if (parsed.error().error)
    raise_core_error(PyExc_ValueError, "parse error: ", *parsed.error().error);
  return {};
}

} // namespace brelm::py
