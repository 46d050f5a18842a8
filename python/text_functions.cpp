#include "text_functions.hpp"

#include "py_walk.hpp"
#include "str_from_utf8.hpp"
#include "text/parser.hpp"
#include "text/writer.hpp"
#include "to_python.hpp"

#include <algorithm>

namespace brelm::py {

namespace {

// Hands the walk's calls to the core's text writer, which cannot refuse.
class TextSink {
public:
  TextSink(std::size_t indent, ByteBuffer buffer) noexcept : writer_(indent, std::move(buffer)) {}

  bool write_null() {
    writer_.write_null();
    return true;
  }
  bool write_bool(bool b) {
    writer_.write_bool(b);
    return true;
  }
  bool write_uint(std::uint64_t u) {
    writer_.write_uint(u);
    return true;
  }
  bool write_int(std::int64_t i) {
    writer_.write_int(i);
    return true;
  }
  bool write_float(double d) {
    writer_.write_float(d);
    return true;
  }
  bool write_str(PyObject *str, std::string_view utf8) {
    note_width(str, utf8);
    writer_.write_str(utf8);
    return true;
  }
  bool write_bytes(std::span<const std::uint8_t> bytes) {
    writer_.write_bytes(bytes);
    return true;
  }
  bool begin_array(std::size_t size) {
    writer_.begin_array(size);
    return true;
  }
  bool end_array(std::size_t, std::size_t) {
    writer_.end_array();
    return true;
  }
  bool begin_object(std::size_t) {
    writer_.begin_object();
    return true;
  }
  bool write_key(PyObject *key, std::string_view utf8) {
    note_width(key, utf8);
    writer_.write_key(utf8);
    return true;
  }
  bool end_object(std::size_t, std::size_t) {
    writer_.end_object();
    return true;
  }

  // The finished text as a str, decoded straight into a string of its final
  // width and length: everything but the strings is ASCII, and each string
  // told its width and length as it was written.
  PyRef to_str() const {
    const std::string_view text = writer_.text();
    const auto chars = static_cast<Py_ssize_t>(text.size() - continuation_bytes_);
    return PyRef(str_from_utf8(text, chars, widest_));
  }

  ByteBuffer release() noexcept { return writer_.release(); }

private:
  // Escapes are ASCII, so a string adds to the text exactly the bytes beyond
  // its code points that its UTF-8 holds.
  void note_width(PyObject *str, std::string_view utf8) noexcept {
    if (PyUnicode_IS_ASCII(str)) return;
    widest_ = std::max(widest_, PyUnicode_MAX_CHAR_VALUE(str));
    continuation_bytes_ += utf8.size() - static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
  }

  text::TextWriter writer_;
  Py_UCS4 widest_ = 127;
  std::size_t continuation_bytes_ = 0;
};

} // namespace

// Each thread keeps the buffer of its last text, up to this size, so that
// printing again writes into memory already mapped rather than faulting in
// fresh pages: reusing it cut printing a 180 kB text of floats from about
// 1.4 ms to 0.4 ms.
constexpr std::size_t kKeptBufferLimit = std::size_t{4} << 20;
thread_local ByteBuffer kept_buffer;

PyRef text_of(PyObject *obj, std::size_t indent) {
  // Taken, not borrowed: a print that starts while this one runs (from a
  // finalizer) finds no buffer and makes its own.
  ByteBuffer buffer = std::move(kept_buffer);
  buffer.truncate(0);
  TextSink sink(indent, std::move(buffer));
  const bool written = Walk<TextSink>(sink).value(obj);
  PyRef text = written ? sink.to_str() : PyRef();
  buffer = sink.release();
  if (buffer.capacity() <= kKeptBufferLimit) kept_buffer = std::move(buffer);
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
