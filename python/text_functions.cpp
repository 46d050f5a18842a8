#include "text_functions.hpp"

#include "kept_buffer.hpp"
#include "py_walk.hpp"
#include "text/parser.hpp"
#include "text/widen.hpp"
#include "text/writer.hpp"
#include "to_python.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

namespace brelm::py {

namespace {

// Copies units to `out`, widening them when `Unit` is wider: sixteen bytes
// at a time, the last sixteen overlapping the ones before. Fewer go one at a
// time, unless `overrun` allows sixteen bytes to be read from them and
// widened into `out`, past the units and past the end of the copy. Returns
// the end of the copy.
template <class In, class Unit>
Unit *copy_widened(std::span<const In> units, Unit *out, bool overrun = false) noexcept {
  const std::size_t n = units.size();
  if constexpr (sizeof(In) == sizeof(Unit)) {
    std::memcpy(out, units.data(), units.size_bytes());
  } else {
    constexpr std::size_t kStep = 16 / sizeof(In);
    if (n < kStep && overrun) {
      text::widen_16_bytes(units.data(), out);
    } else if (n < kStep) {
      for (std::size_t i = 0; i < n; ++i)
        out[i] = units[i];
    } else {
      for (std::size_t at = 0; at + kStep < n; at += kStep)
        text::widen_16_bytes(units.data() + at, out + at);
      text::widen_16_bytes(units.data() + n - kStep, out + n - kStep);
    }
  }
  return out + n;
}

// A string held apart: a str whose units are copied as they are, with
// or without quotes, or else the text written apart up to `end`. The str
// is held by a reference of its own, and its units are noted so that the
// layout need not read the str again. Plain data, so that the pieces
// move as bytes when their vector grows.
struct Piece {
  PyObject *str;
  const void *units;
  // The str's length, or the end of the text written apart.
  std::size_t end;
  bool quoted;
  bool four_bytes;
};

// The lists that a print holding many strings apart leaves for the next
// print on its thread, emptied, with their memory. Grown afresh on every
// call, they faulted their pages in again, and once freed let the
// allocator hand the top of its heap back to the system, so that the next
// text faulted in its pages too: printing 30,000 strs of four-byte units
// took 1.45 ms against 0.43 ms. A print takes them at its first string
// held apart, so one that holds none never looks them up.
struct KeptLists {
  std::vector<Piece> pieces;
  std::vector<std::size_t> gaps;
};
thread_local KeptLists kept_lists;
inline constexpr std::size_t kKeptPiecesLimit = kKeptBufferLimit / sizeof(Piece);

// Hands the walk's calls to the core's text writer, which refuses nothing
// but strings that are not text.
//
// The text is written in one-byte units, each str of them copied as it is
// held. A str of wider units is held apart and the one-byte text keeps a
// gap where it belongs: the structure around a few wide strings stays a
// byte a unit, and the finished str is laid out once, in its own width,
// from the text and the strs themselves. A wide str that needs escapes is
// instead written apart by a writer of units as wide as the widest such str
// so far.
class TextSink {
public:
  TextSink(std::size_t indent, ByteBuffer buffer) noexcept
      : text_(indent, std::move(buffer)), apart_(std::in_place_index<0>, indent) {}
  TextSink(const TextSink &) = delete;
  TextSink &operator=(const TextSink &) = delete;
  ~TextSink() {
    for (const Piece &piece : pieces_)
      Py_XDECREF(piece.str);
    if (kept_ == nullptr || pieces_.capacity() > kKeptPiecesLimit) return;
    pieces_.clear();
    kept_->pieces = std::move(pieces_);
    kept_->gaps = text_.release_gaps();
    kept_->gaps.clear();
  }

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
      if (has_room_before(str))
        text_.write_str_with_room_before(latin1_of(str));
      else
        text_.write_str(latin1_of(str));
      return true;
    }
    text_.write_str_gap();
    return hold_apart(str, [this, str](auto units) {
      if (is_plain(str, units)) return hold(str, units, true);
      return write_apart(
          units, [str](auto &w, auto in) { return w.write_str(in) || refuse_unencodable(str); });
    });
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
      if (has_room_before(key))
        text_.write_key_with_room_before(latin1_of(key));
      else
        text_.write_key(latin1_of(key));
      return true;
    }
    text_.write_key_gap();
    return hold_apart(key, [this, key](auto units) {
      if (text::key_is_bare(units)) return hold(key, units, false);
      if (text::str_is_plain(units)) return hold(key, units, true);
      return write_apart(units, [](auto &w, auto in) {
        w.write_key_text(in);
        return true;
      });
    });
  }
  bool end_object(std::size_t, std::size_t) {
    text_.end_object();
    return true;
  }

  // The finished text as a str: the one-byte text with the strings held
  // apart in its gaps, all in the units of the widest.
  PyRef to_str() {
    const std::size_t length = text_.units().size() + held_size_ +
                               std::visit([](const auto &w) { return w.units().size(); }, apart_);
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(length), widest_);
    if (str == nullptr) {
      raise_creation_failure();
      return {};
    }
    if (PyUnicode_KIND(str) == PyUnicode_1BYTE_KIND) {
      const auto units = text_.units();
      std::memcpy(PyUnicode_DATA(str), units.data(), units.size());
    } else {
      std::visit([this, str, length](const auto &w) { lay_out(w.units(), str, length); }, apart_);
    }
    return PyRef(str);
  }

  ByteBuffer release() noexcept { return text_.release(); }

private:
  using Apart = std::variant<text::BasicTextWriter<Py_UCS2>, text::BasicTextWriter<Py_UCS4>>;

  // A compact str's units follow its header, so the sixteen bytes that end
  // where they end may all be read, as the writer's calls `with_room_before`
  // ask, and the thirty-two bytes that end a str of wider units. A
  // subclass's units are an allocation of their own.
  static_assert(sizeof(PyASCIIObject) >= 16 && sizeof(PyCompactUnicodeObject) >= 32);
  static bool has_room_before(PyObject *str) noexcept { return PyUnicode_IS_COMPACT(str); }
  template <class In> static bool is_plain(PyObject *str, std::span<const In> units) noexcept {
    if constexpr (sizeof(In) == 2)
      if (has_room_before(str)) return text::str_is_plain_with_room_before(units);
    return text::str_is_plain(units);
  }
  static std::span<const Py_UCS1> latin1_of(PyObject *str) noexcept {
    return {PyUnicode_1BYTE_DATA(str), static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))};
  }

  // Calls `call(units)` with the units of a str of two- or four-byte
  // units, after noting its widest character and moving the writer of
  // text apart to units as wide as the str's when they are narrower.
  template <class Call> bool hold_apart(PyObject *str, Call call) {
    widest_ = std::max(widest_, PyUnicode_MAX_CHAR_VALUE(str));
    const void *data = PyUnicode_DATA(str);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    if (PyUnicode_KIND(str) == PyUnicode_2BYTE_KIND)
      return call(std::span(static_cast<const Py_UCS2 *>(data), length));
    if (apart_.index() == 0) [[unlikely]] {
      text::BasicTextWriter<Py_UCS4> wider(std::move(std::get<0>(apart_)));
      apart_ = std::move(wider);
    }
    return call(std::span(static_cast<const Py_UCS4 *>(data), length));
  }

  void push_piece(const Piece &piece) {
    if (kept_ == nullptr) [[unlikely]]
      take_kept_lists();
    pieces_.push_back(piece);
  }
  // Taken, not borrowed: a print that starts while this one runs (from a
  // subclass's code) finds no lists and makes its own.
  [[gnu::noinline]] void take_kept_lists() {
    kept_ = &kept_lists;
    pieces_ = std::move(kept_->pieces);
    text_.take_gap_room(std::move(kept_->gaps));
  }

  template <class In> bool hold(PyObject *str, std::span<const In> units, bool quoted) {
    push_piece({str, units.data(), units.size(), quoted, sizeof(In) == 4});
    Py_INCREF(str);
    held_size_ += units.size() + (quoted ? 2 : 0);
    return true;
  }

  // Calls `write(writer, units)` with the writer of text apart, whose units
  // are at least as wide as the str's, and marks where the text ends.
  template <class In, class Write> bool write_apart(std::span<const In> units, Write write) {
    return std::visit(
        [&]<class Unit>(text::BasicTextWriter<Unit> &w) {
          if constexpr (sizeof(Unit) >= sizeof(In)) {
            const bool written = write(w, units);
            push_piece({nullptr, nullptr, w.units().size(), false, false});
            return written;
          } else {
            std::unreachable();
            return false;
          }
        },
        apart_);
  }

  // Writes the one-byte text widened to `Unit`, with each string held
  // apart copied into its gap. A short run of the text is widened sixteen
  // bytes at a time into the str of `length` units, whose later units are
  // written after it, as long as both have room for them. Each str held is
  // let go as soon as it is copied, while its object is still in the cache,
  // and the units of the next are asked for meanwhile.
  template <class Unit>
  void lay_out(std::span<const Unit> apart, PyObject *str, std::size_t length) {
    auto *out = static_cast<Unit *>(PyUnicode_DATA(str));
    Unit *const out_end = out + length;
    const auto text = text_.units();
    const auto gaps = text_.gaps();
    std::size_t from = 0;
    std::size_t apart_from = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      const bool overrun = from + 16 <= text.size() && out + 16 <= out_end;
      out = copy_widened(text.subspan(from, gaps[i] - from), out, overrun);
      from = gaps[i];
      Piece &piece = pieces_[i];
      if (i + 1 < gaps.size()) __builtin_prefetch(pieces_[i + 1].units);
      if (!piece.str) {
        out = copy_widened(apart.subspan(apart_from, piece.end - apart_from), out);
        apart_from = piece.end;
        continue;
      }
      if (piece.quoted) *out++ = '"';
      if (!piece.four_bytes)
        out = copy_widened(std::span(static_cast<const Py_UCS2 *>(piece.units), piece.end), out);
      else if constexpr (sizeof(Unit) == 4)
        out = copy_widened(std::span(static_cast<const Py_UCS4 *>(piece.units), piece.end), out);
      if (piece.quoted) *out++ = '"';
      Py_DECREF(std::exchange(piece.str, nullptr));
    }
    copy_widened(text.subspan(from), out);
  }

  text::BasicTextWriter<Py_UCS1> text_;
  Apart apart_;
  // One for each gap of the text, in order.
  std::vector<Piece> pieces_;
  // The thread's kept lists, once taken.
  KeptLists *kept_ = nullptr;
  // The units of the strs held, quotes included.
  std::size_t held_size_ = 0;
  Py_UCS4 widest_ = 127;
};

} // namespace

PyRef text_of(PyObject *obj, std::size_t indent) {
  ByteBuffer &kept = kept_buffer_slot();
  TextSink sink(indent, take_kept_buffer(kept));
  const bool written = Walk<TextSink>(sink).value(obj);
  PyRef text = written ? sink.to_str() : PyRef();
  keep_buffer(sink.release(), kept);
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
