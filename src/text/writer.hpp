// The text writer as a stream of write calls, so that every source of values
// (the core's `Value` tree, the module's walk over Python objects) renders
// through the same primitives into one growing buffer.
#pragma once

#include "byte_buffer.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brelm::text {

// The code units a writer can write: `char` for UTF-8, or fixed-width code
// units of one, two or four bytes, each holding one code point.
template <class Unit>
concept TextUnit = std::same_as<Unit, char> || std::same_as<Unit, std::uint8_t> ||
    std::same_as<Unit, std::uint16_t> || std::same_as<Unit, std::uint32_t>;

[[noreturn]] void throw_unaddressable_indent();

// Arrays of up to this many scalars are written on one line.
inline constexpr std::size_t kMaxInlineElements = 8;

// A container the writer has opened and not yet closed.
struct OpenContainer {
  bool is_array;
  // An array still on one line; its elements are scalars whose text does
  // not depend on the level, so they can move to their own lines later.
  bool on_one_line;
  std::size_t count;
  // The spaces that indent its elements' lines, or the most a size holds
  // when their count overflows one: whether a text can address them is
  // asked only when such a line is written.
  std::size_t spaces;
  // Arrays on one line: where the text after "[" starts, and where each
  // element's text starts relative to it, in units.
  std::size_t start;
  std::array<std::size_t, kMaxInlineElements> element_at;
};

// The containers a writer has open, one frame a level, kept as the text
// goes down and up again. The first few levels live in the writer itself,
// so that printing a small document allocates no frames; past them every
// frame moves to memory of its own.
class OpenFrames {
public:
  OpenFrames() noexcept = default;
  OpenFrames(const OpenFrames &) = delete;
  OpenFrames &operator=(const OpenFrames &) = delete;
  OpenFrames(OpenFrames &&other) noexcept { take(other); }
  OpenFrames &operator=(OpenFrames &&other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  OpenContainer &operator[](std::size_t level) noexcept { return frames_[level]; }
  // The frame of `level`, which is at most one past the deepest so far.
  OpenContainer &enter(std::size_t level) {
    if (level == made_) [[unlikely]]
      add();
    return frames_[level];
  }

private:
  static constexpr std::size_t kNearFrames = 4;

  void add();
  // Only the frames made so far are copied: the others hold nothing yet.
  void take(OpenFrames &other) noexcept {
    made_ = std::exchange(other.made_, 0);
    far_ = std::move(other.far_);
    other.far_.clear();
    other.frames_ = other.near_.data();
    if (far_.empty()) {
      std::copy_n(other.near_.begin(), made_, near_.begin());
      frames_ = near_.data();
    } else {
      frames_ = far_.data();
    }
  }

  std::array<OpenContainer, kNearFrames> near_;
  std::vector<OpenContainer> far_;
  OpenContainer *frames_ = near_.data();
  std::size_t made_ = 0;
};

// Containers are opened and closed around their contents; an object's
// entries are a `write_key` followed by one value. The form of an array (on
// one line, or one element per line) depends on its elements, which a
// streaming source has not seen when it opens the array: the writer starts
// an array of at most eight elements on one line and re-lays out what it
// holds when an element that needs the block form arrives.
//
// A writer of `char` takes strings as UTF-8 and writes UTF-8. A writer of
// fixed-width units takes strings as code units no wider than its own, and
// can hand its place to a wider writer when a wider string arrives.
//
// Failures are exceptions, as the writer has no error result (only a string
// of wide units that is not text is refused): std::bad_alloc when the text
// outgrows memory and std::length_error when the indentation of a level
// cannot be addressed.
template <TextUnit Unit> class BasicTextWriter {
public:
  // Writes after whatever `out` holds; a caller that prints often can hand
  // in the buffer of its last text, emptied, and so reuse its memory.
  explicit BasicTextWriter(std::size_t indent, ByteBuffer out = {}) noexcept
      : out_(std::move(out)), indent_(indent) {}

  // Takes over a narrower writer: its text so far widened, its open
  // containers as they are (positions count units, so they stay true).
  template <TextUnit Narrower>
  explicit BasicTextWriter(BasicTextWriter<Narrower> &&narrower) requires(
      !std::same_as<Narrower, char> && sizeof(Narrower) < sizeof(Unit))
      : indent_(narrower.indent_), depth_(narrower.depth_), open_(std::move(narrower.open_)) {
    const std::span<const Narrower> text = narrower.units();
    Unit *at = room(text.size());
    for (const Narrower unit : text)
      *at++ = unit;
  }

  void write_null();
  void write_bool(bool b);
  void write_uint(std::uint64_t u);
  void write_int(std::int64_t i);
  void write_float(double d);
  void write_str(std::string_view utf8) requires std::same_as<Unit, char>;
  void write_str(std::span<const std::uint8_t> latin1) requires(!std::same_as<Unit, char>);
  // As `write_str`, for a caller who may read the sixteen bytes that end
  // where the string ends, as `write_key_with_room_before`.
  void write_str_with_room_before(std::span<const std::uint8_t> latin1) requires(
      !std::same_as<Unit, char>);
  // Code units of two or four bytes may hold surrogates, which no text can:
  // a string that does is refused, and the writer must then be abandoned.
  [[nodiscard]] bool write_str(std::span<const std::uint16_t> units) requires(sizeof(Unit) >= 2);
  [[nodiscard]] bool write_str(std::span<const std::uint32_t> units) requires(sizeof(Unit) >= 4);
  void write_bytes(std::span<const std::uint8_t> bytes);

  // `size` is the element count the source announces; a wrong one changes
  // nothing but the writer's first guess at the form.
  void begin_array(std::size_t size);
  void end_array();
  void begin_object();
  void write_key(std::string_view utf8) requires std::same_as<Unit, char>;
  void write_key(std::span<const std::uint8_t> latin1) requires(!std::same_as<Unit, char>);
  // As `write_key`, for a caller who may read the sixteen bytes that end
  // where the key ends, also those before its first (a header the key's
  // units follow): a key of any length is mostly judged sixteen bytes at a
  // time, a short one from one load.
  void write_key_with_room_before(std::span<const std::uint8_t> latin1) requires(
      !std::same_as<Unit, char>);
  // Keys are taken to be text: their caller refuses one with a surrogate.
  void write_key(std::span<const std::uint16_t> units) requires(sizeof(Unit) >= 2);
  void write_key(std::span<const std::uint32_t> units) requires(sizeof(Unit) >= 4);
  void end_object();

  // A string of units wider than the writer's is held apart by the caller,
  // who puts its text together elsewhere (with `str_is_plain` and
  // `key_is_bare` below, or a wider writer: `write_str` at the top level,
  // `write_key_text`): this writer writes what surrounds it, as for any
  // string, and notes where its text belongs.
  void write_str_gap() requires std::same_as<Unit, std::uint8_t>;
  void write_key_gap() requires std::same_as<Unit, std::uint8_t>;
  // Where the text of each string held apart belongs in `units()`, in the
  // order they were written.
  std::span<const std::size_t> gaps() const noexcept { return gaps_; }
  // Takes `room`'s memory for the gaps to come, keeping those noted so
  // far: a caller that prints often can hand in the list of its last text,
  // emptied, and so reuse its memory. `release_gaps` hands the list back.
  void take_gap_room(std::vector<std::size_t> &&room) {
    room.assign(gaps_.begin(), gaps_.end());
    gaps_ = std::move(room);
  }
  std::vector<std::size_t> release_gaps() noexcept { return std::move(gaps_); }
  // A key alone, bare or quoted as it must be to read back, with neither
  // separator nor indentation.
  void write_key_text(std::span<const std::uint16_t> units) requires(sizeof(Unit) >= 2);
  void write_key_text(std::span<const std::uint32_t> units) requires(sizeof(Unit) >= 4);

  // The text so far, UTF-8 when every string given was.
  std::string_view text() const noexcept requires std::same_as<Unit, char> {
    return {reinterpret_cast<const char *>(out_.data()), out_.size()};
  }
  std::span<const Unit> units() const noexcept {
    return {reinterpret_cast<const Unit *>(out_.data()), size()};
  }
  // Hands the buffer back, text and all.
  ByteBuffer release() noexcept { return std::move(out_); }

private:
  template <TextUnit> friend class BasicTextWriter;

  static constexpr std::size_t kMaxInline = kMaxInlineElements;
  using Open = OpenContainer;

  std::size_t size() const noexcept { return out_.size() / sizeof(Unit); }
  Unit *room(std::size_t n) { return reinterpret_cast<Unit *>(out_.extend(n * sizeof(Unit))); }
  // Gives back the last `n` units of the room taken.
  void unroom(std::size_t n) noexcept { out_.truncate(out_.size() - n * sizeof(Unit)); }
  // A store a unit: what one-byte units are given is a literal of a few
  // characters, whose known length unrolls the loop into a store or two,
  // where a copy of unknown length would be a call for a bracket.
  void put(std::string_view ascii) {
    Unit *at = room(ascii.size());
    for (const char c : ascii)
      *at++ = static_cast<Unit>(c);
  }
  void put_units(std::span<const Unit> units) {
    copy_bytes(out_.extend(units.size_bytes()), units.data(), units.size_bytes());
  }
  // Formats ASCII of at most `max` characters with `format(char *)`, which
  // returns the count written; units of one byte take it in place.
  template <std::size_t max, class Format> void put_formatted(Format format);
  // A scalar's text, formatted as by `put_formatted`, with what goes before
  // it, as `value_slot` writes it: units of one byte take both in one piece
  // of room and add them to the text at once, so that an array of numbers
  // or literals pays for neither a call nor a second room check per
  // element, and its size is stored once.
  template <std::size_t max, class Format> void put_scalar(Format format);

  // Writes what goes before a value: nothing at the top level or after an
  // object's key, a separator and the indentation inside an array. Inlined
  // into every value's call; only a new line is a call of its own.
  [[gnu::always_inline]] void value_slot(bool scalar) {
    if (depth_ == 0 || !open_[depth_ - 1].is_array) return;
    Open &top = open_[depth_ - 1];
    if (top.on_one_line && scalar && top.count < kMaxInline) {
      if (top.count != 0) put(", ");
      top.element_at[top.count++] = size() - top.start;
      return;
    }
    new_element_line(top);
  }
  // Puts an array's next element on a line of its own, the ones before it
  // too if they were on the array's line.
  void new_element_line(Open &top);
  void move_to_block_form(Open &top);
  // The frames below `depth_` are the open ones.
  Open &push(bool is_array, bool on_one_line);
  std::size_t indent_width(std::size_t level) const {
    std::size_t spaces;
    if (__builtin_mul_overflow(indent_, level, &spaces) ||
        spaces > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Unit)) [[unlikely]]
      throw_unaddressable_indent();
    return spaces;
  }
  // As `indent_width` of the level of `top`'s elements, from what it holds.
  static std::size_t element_indent(const Open &top) {
    if (top.spaces > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Unit)) [[unlikely]]
      throw_unaddressable_indent();
    return top.spaces;
  }
  // Ends a line with `end` ("\n" or a separator and "\n") and indents the
  // next to the current level, in one piece of room.
  void put_line(std::string_view end);
  // As `put_line`, with `extra` units of room to spare behind the spaces (at
  // least the spaces' slack), where the returned pointer is; the caller gives
  // back those it leaves unused.
  [[gnu::always_inline]] inline Unit *start_line(std::string_view end, std::size_t extra);
  // As `new_element_line`, with room as `start_line`.
  [[gnu::always_inline]] inline Unit *element_line(Open &top, std::size_t extra);
  template <class In> bool put_str(const In *s, std::size_t n);
  // Inlined into each caller, which has just judged the key.
  template <class In>
  [[gnu::always_inline]] inline void put_key(const In *s, std::size_t n, bool bare);
  template <class In> void put_key_text(const In *s, std::size_t n);
  template <class In> bool put_quoted(const In *s, std::size_t n);

  ByteBuffer out_;
  std::size_t indent_;
  std::size_t depth_ = 0;
  std::vector<std::size_t> gaps_;
  // Last, so that the fields above share the writer's first cache lines.
  OpenFrames open_;
};

// Whether a string of two- or four-byte units is written as it is held,
// between quotes: none is a quote, a backslash, a unit below 0x0E or a
// surrogate.
template <class In> bool str_is_plain(std::span<const In> units) noexcept;
// As `str_is_plain`, for a caller who may read the thirty-two bytes that
// end where the units end: a string of fewer than sixteen units is judged
// from those bytes, with the ones before its first left out, without a
// branch on its length.
bool str_is_plain_with_room_before(std::span<const std::uint16_t> units) noexcept;
// Whether a key of two- or four-byte units is written bare, as it is held.
template <class In> bool key_is_bare(std::span<const In> units) noexcept;

extern template bool str_is_plain(std::span<const std::uint16_t>) noexcept;
extern template bool str_is_plain(std::span<const std::uint32_t>) noexcept;
extern template bool key_is_bare(std::span<const std::uint16_t>) noexcept;
extern template bool key_is_bare(std::span<const std::uint32_t>) noexcept;

using TextWriter = BasicTextWriter<char>;

extern template class BasicTextWriter<char>;
extern template class BasicTextWriter<std::uint8_t>;
extern template class BasicTextWriter<std::uint16_t>;
extern template class BasicTextWriter<std::uint32_t>;

} // namespace brelm::text
