#include "text_functions.hpp"

#include "kept_buffer.hpp"
#include "py_walk.hpp"
#include "text/parser.hpp"
#include "text/writer.hpp"
#include "to_python.hpp"

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brelm::py {

namespace {

// Widens sixteen one-byte units. SSE2 interleaves them with zeros, which a
// portable vector conversion, without wider instructions to use, does a
// byte at a time.
template <class Unit> void widen16(const Py_UCS1 *from, Unit *to) noexcept {
#if defined(__SSE2__)
  const auto store = [](Unit *at, __m128i units) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), units);
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
  const __m128i low = _mm_unpacklo_epi8(bytes, zero);
  const __m128i high = _mm_unpackhi_epi8(bytes, zero);
  if constexpr (sizeof(Unit) == 2) {
    store(to, low);
    store(to + 8, high);
  } else {
    store(to, _mm_unpacklo_epi16(low, zero));
    store(to + 4, _mm_unpackhi_epi16(low, zero));
    store(to + 8, _mm_unpacklo_epi16(high, zero));
    store(to + 12, _mm_unpackhi_epi16(high, zero));
  }
#else
  for (std::size_t i = 0; i < 16; ++i)
    to[i] = from[i];
#endif
}

// Hands the walk's calls to the core's text writer, which refuses nothing
// but strings that are not text.
//
// The text is written in one-byte units, each str of them copied as it is
// held. A str of wider units is written apart, with a writer of units as
// wide as the widest such str so far, and the one-byte text keeps a gap
// where it belongs: the structure around a few wide strings stays a byte a
// unit, and the finished str is laid out once from both, in its own width.
class TextSink {
public:
  TextSink(std::size_t indent, ByteBuffer buffer) noexcept
      : text_(indent, std::move(buffer)), apart_(std::in_place_index<0>, indent) {}

  bool write_null() {
    text_.write_null();
    return true;
  }
  bool write_bool(bool b) {
    text_.write_bool(b);
    return true;
  }
  bool write_uint(std::uint64_t u) {
    text_.write_uint(u);
    return true;
  }
  bool write_int(std::int64_t i) {
    text_.write_int(i);
    return true;
  }
  bool write_float(double d) {
    text_.write_float(d);
    return true;
  }
  bool write_str(PyObject *str) {
    if (PyUnicode_KIND(str) == PyUnicode_1BYTE_KIND) {
      widest_ = std::max(widest_, PyUnicode_MAX_CHAR_VALUE(str));
      text_.write_str(latin1_of(str));
      return true;
    }
    text_.write_str_gap();
    return write_apart(
        str, [str](auto &w, auto units) { return w.write_str(units) || refuse_unencodable(str); });
  }
  bool write_bytes(std::span<const std::uint8_t> bytes) {
    text_.write_bytes(bytes);
    return true;
  }
  bool begin_array(std::size_t size) {
    text_.begin_array(size);
    return true;
  }
  bool end_array(std::size_t, std::size_t) {
    text_.end_array();
    return true;
  }
  bool begin_object(std::size_t) {
    text_.begin_object();
    return true;
  }
  bool write_key(PyObject *key) {
    if (PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND) {
      widest_ = std::max(widest_, PyUnicode_MAX_CHAR_VALUE(key));
      text_.write_key(latin1_of(key));
      return true;
    }
    text_.write_key_gap();
    return write_apart(key, [](auto &w, auto units) {
      w.write_key_text(units);
      return true;
    });
  }
  bool end_object(std::size_t, std::size_t) {
    text_.end_object();
    return true;
  }

  // The finished text as a str: the one-byte text with the strings held
  // apart in its gaps, all in the units of the widest.
  PyRef to_str() const {
    PyObject *str =
        PyUnicode_New(static_cast<Py_ssize_t>(text_.units().size() + apart_units_size()), widest_);
    if (str == nullptr) {
      raise_creation_failure();
      return {};
    }
    if (PyUnicode_KIND(str) == PyUnicode_1BYTE_KIND) {
      const auto units = text_.units();
      std::memcpy(PyUnicode_DATA(str), units.data(), units.size());
    } else {
      std::visit([this, str](const auto &w) { lay_out(w.units(), PyUnicode_DATA(str)); }, apart_);
    }
    return PyRef(str);
  }

  ByteBuffer release() noexcept { return text_.release(); }

private:
  using Apart = std::variant<text::BasicTextWriter<Py_UCS2>, text::BasicTextWriter<Py_UCS4>>;

  static std::span<const Py_UCS1> latin1_of(PyObject *str) noexcept {
    return {PyUnicode_1BYTE_DATA(str), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))};
  }

  // Calls `call(writer, units)` with the str's units and the writer of
  // strings held apart, after moving that writer to units as wide as the
  // str's when they are narrower, and marks where the str's text ends.
  template <class Call> bool write_apart(PyObject *str, Call call) {
    const int kind = PyUnicode_KIND(str);
    if (kind == PyUnicode_4BYTE_KIND && apart_.index() == 0) {
      text::BasicTextWriter<Py_UCS4> wider(std::move(std::get<0>(apart_)));
      apart_ = std::move(wider);
    }
    widest_ = std::max(widest_, PyUnicode_MAX_CHAR_VALUE(str));
    const void *data = PyUnicode_DATA(str);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    return std::visit(
        [&]<class Unit>(text::BasicTextWriter<Unit> &w) {
          bool written;
          if (kind == PyUnicode_2BYTE_KIND) {
            written = call(w, std::span(static_cast<const Py_UCS2 *>(data), length));
          } else if constexpr (sizeof(Unit) == 4) {
            written = call(w, std::span(static_cast<const Py_UCS4 *>(data), length));
          } else {
            std::unreachable();
          }
          apart_ends_.push_back(w.units().size());
          return written;
        },
        apart_);
  }

  std::size_t apart_units_size() const noexcept {
    return std::visit([](const auto &w) { return w.units().size(); }, apart_);
  }

  // Writes the one-byte text widened to `Unit`, with each string held
  // apart copied into its gap.
  template <class Unit> void lay_out(std::span<const Unit> apart, void *data) const {
    auto *out = static_cast<Unit *>(data);
    const auto text = text_.units();
    const auto gaps = text_.gaps();
    std::size_t from = 0;
    std::size_t apart_from = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      out = widen(text.subspan(from, gaps[i] - from), out);
      from = gaps[i];
      const std::size_t apart_to = apart_ends_[i];
      std::memcpy(out, apart.data() + apart_from, (apart_to - apart_from) * sizeof(Unit));
      out += apart_to - apart_from;
      apart_from = apart_to;
    }
    widen(text.subspan(from), out);
  }

  // Sixteen units at a time, the last sixteen overlapping the ones before
  // (runs between wide strings are short); one at a time when fewer.
  template <class Unit> static Unit *widen(std::span<const Py_UCS1> units, Unit *out) noexcept {
    const std::size_t n = units.size();
    if (n < 16) {
      for (std::size_t i = 0; i < n; ++i)
        out[i] = units[i];
    } else {
      for (std::size_t at = 0; at + 16 < n; at += 16)
        widen16(units.data() + at, out + at);
      widen16(units.data() + n - 16, out + n - 16);
    }
    return out + n;
  }

  text::BasicTextWriter<Py_UCS1> text_;
  Apart apart_;
  // Where, in the units written apart, each string's text ends.
  std::vector<std::size_t> apart_ends_;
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
