// Reads binary streams back: checks the header, frames and verifies every
// block, installs string dictionaries and walks data blocks into whatever
// tree a builder makes of them.
#pragma once

#include "builder.hpp"
#include "error.hpp"
#include "limits.hpp"
#include "string_table.hpp"
#include "utf8.hpp"
#include "value.hpp"
#include "varint.hpp"
#include "wire.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brelm {

// ===== Walk outcome =====
// A builder may fail for reasons of its own (the Python layer's allocations
// can raise), and it records those itself, so a stop need not carry an error.

// Why a walk stopped: a format error, or (error empty) the builder refused a
// node and recorded its own failure.
struct DecodeStop {
  std::optional<BrelmError> error;
};
template <class T> using DecodeResult = std::expected<T, DecodeStop>;

// ===== Decoder =====
// Hostile input must never make it crash, read outside the input or
// allocate beyond what the input and the limits justify; it borrows the
// input and copies only what a builder keeps.
class Decoder {
public:
  // Borrows `data` for the decoder's whole life; reads nothing.
  explicit Decoder(std::span<const std::uint8_t> data) noexcept
      : data_(data.data()), size_(data.size()) {}
  // The string table views the decoder's own arena, which a copy or a move
  // would leave behind.
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // Every value of the stream, in order. A stream is complete only at its
  // verified trailer; every other end is UnexpectedEof.
  Result<std::vector<Value>> decode_all_owned();
  // The next value, or nothing past the trailer.
  Result<std::optional<Value>> decode_next_owned();

  template <Builder B> DecodeResult<std::vector<typename B::Node>> decode_all(B &builder);
  template <Builder B> DecodeResult<std::optional<typename B::Node>> decode_next(B &builder);

private:
  // The walker's own failure channel: returning a large error through every
  // level of recursion would tax the success path, so the error waits in
  // `error_` and only this empty marker travels.
  struct Halt {};
  template <class T> using Step = std::expected<T, Halt>;

  // Containers cannot make the decoder reserve more than this up front,
  // whatever count they declare.
  static constexpr std::uint64_t kReserveCap = 1024;

  // Framing and the value layer meet only here, so the walker never needs
  // to know about headers, checksums or dictionaries. Most streams hold one
  // block and a trailer, read by two calls of it, so the block reader and the
  // trailer check are inlined into it rather than each called in turn.
  Result<bool> enter_data_block();
  // Frames and verifies the next block the value layer may use and returns
  // its type, the trailer's once the stream has ended. Checks the header
  // first; installs dictionaries and verifies the trailer on the way. A data
  // block's payload becomes the unread rest at once: handed back to the
  // caller, its bounds were stored in two pieces and loaded in one, a load
  // that must wait for the stores to retire.
  [[gnu::always_inline]] inline Result<std::uint8_t> read_next_block();
  void record_block_strings(std::size_t until);
  [[gnu::always_inline]] inline Result<void> verify_trailer(std::size_t type_at);
  Result<void> install_dictionary(std::span<const std::uint8_t> payload);
  Result<bool> install_few_entries(std::span<const std::uint8_t> payload, std::size_t at,
                                   std::uint64_t count);
  Result<void> install_many_entries(std::span<const std::uint8_t> payload, std::size_t at,
                                    std::uint64_t count);
  // Inlined, so that an entry's settled view and shape stay in registers: a
  // result stored whole and loaded back in wider pieces than it was stored in
  // stalls every entry.
  [[gnu::always_inline]] inline Result<void> admit_entry(const DictEntry &entry) const;
  [[gnu::always_inline]] inline Result<void> settle_entry(const DictEntry &entry,
                                                          const std::uint8_t *payload,
                                                          const TableString &previous, char *room,
                                                          TableString &settled);
  void release_dictionary() noexcept;

  // A value's tag is dispatched where the value is met, so a container's
  // scalars, strings and references cost no call of their own; the
  // recursion goes through the containers, which stay out of line.
  template <Builder B>
  [[gnu::always_inline]] inline Step<typename B::Node> read_value(B &builder, std::size_t end);
  template <Builder B>
  [[gnu::always_inline]] inline Step<typename B::Node> read_string(B &builder, std::size_t end);
  template <Builder B>
  [[gnu::always_inline]] inline Step<typename B::Node> read_reference(B &builder, std::size_t end);
  template <Builder B>
  [[gnu::noinline]] Step<typename B::Node> read_array(B &builder, std::size_t end);
  template <Builder B>
  [[gnu::noinline]] Step<typename B::Node> read_object(B &builder, std::size_t end);

  // Arrays of a few floats (points, coordinate pairs) come by the thousand
  // inside one array, and each paid a call, a frame and a result through
  // memory for a couple of floats. One is built in its parent's loop when
  // nothing in it can be refused: its count takes one byte and passes both
  // limits, it lies whole before the block's end and holds floats only. The
  // count of its floats, or 0 when it is to be read as any array.
  static constexpr std::size_t kShortFloats = 4;
  // Called on an array's tag with more than eight bytes ahead.
  std::size_t short_float_array(std::size_t end) const noexcept {
    const std::size_t count = data_[value_pos_ + 1];
    if (count == 0 || count > kShortFloats || depth_ >= limits_.max_nesting_depth ||
        count > limits_.max_items || end - value_pos_ - 2 < count * 9)
      return 0;
    for (std::size_t i = 0; i < count; ++i)
      if ((data_[value_pos_ + 2 + i * 9] & wire::kWireTypeMask) != wire::kFloat) return 0;
    return count;
  }

  // The float whose tag stands at `tag_at`, its eight bytes known to follow.
  double float_after_tag(std::size_t tag_at) const noexcept {
    return std::bit_cast<double>(load_le64(data_ + tag_at + 1));
  }
  // Appends an element an array's loop made itself; false, with nothing
  // appended, when making or appending it failed.
  template <Builder B>
  static bool push_made(B &builder, typename B::Node &array, typename B::Node &&element) {
    return !builder.failed(element) && builder.array_push(array, std::move(element));
  }

  // Both container kinds open alike: the depth is checked before anything
  // of the container is read, and the count before anything is reserved.
  Step<std::uint64_t> open_container(std::size_t end) {
    if (depth_ >= limits_.max_nesting_depth) [[unlikely]]
      return fail_depth();
    const auto count = read_varint(end);
    if (!count) [[unlikely]]
      return count;
    if (*count > limits_.max_items) [[unlikely]]
      return fail_items(*count);
    ++depth_;
    return count;
  }
  // The end marker is optional; any other byte belongs to the next value.
  void close_container(std::size_t end, std::uint8_t marker) noexcept {
    --depth_;
    if (value_pos_ < end && data_[value_pos_] == marker) ++value_pos_;
  }

  // Varints inside a value are bounded by the block's end, never by the
  // input's. Counts and lengths take one or two bytes, which are read here
  // without a call; the few longer ones byte by byte.
  Step<std::uint64_t> read_varint(std::size_t end) {
    if (value_pos_ < end && data_[value_pos_] < 0x80) [[likely]]
      return data_[value_pos_++];
    if (end - value_pos_ >= 2 && data_[value_pos_ + 1] < 0x80) {
      const std::uint64_t low = data_[value_pos_] & 0x7Fu;
      const std::uint64_t high = data_[value_pos_ + 1];
      value_pos_ += 2;
      return low | high << 7;
    }
    std::uint64_t value;
    if (!read_varint_exact(end, value)) [[unlikely]]
      return std::unexpected(Halt{});
    return value;
  }
  // The varint of an int, put in `value`; false, the error recorded, when it
  // is refused. A result holding both the value and its success was merged
  // from the paths below through the stack on its way to the builder.
  //
  // Small ints take one byte. With eight bytes ahead, a varint of up to eight
  // bytes is read from one load, its end found from the continuation bits of
  // all eight at once, and a ninth byte completes the 63 bits of most large
  // numbers (ids, hashes, timestamps). A tenth byte, a varint cut by the
  // block's end and every refusal are left to the exact reader, out of line.
  // Only ints are read so: the larger code would crowd the paths of counts
  // and lengths, which seldom need it.
  bool read_int_varint(std::size_t end, std::uint64_t &value) {
    if (value_pos_ < end && data_[value_pos_] < 0x80) [[likely]] {
      value = data_[value_pos_++];
      return true;
    }
    if (end - value_pos_ >= 8) {
      const std::uint8_t *at = data_ + value_pos_;
      const std::uint64_t word = load_le64(at);
      const Varint varint = varint_in_word(word);
      if (varint.size != 0) {
        value_pos_ += varint.size;
        value = varint.value;
        return true;
      }
      if (end - value_pos_ > 8 && at[8] < 0x80) {
        value_pos_ += 9;
        value = packed_groups(word) | std::uint64_t{at[8]} << 56;
        return true;
      }
    }
    return read_varint_exact(end, value);
  }
  bool read_varint_exact(std::size_t end, std::uint64_t &value);

  // A dictionary numbers its block's strings in the order the block first
  // holds them in full, so a full string is compared with the entry expected
  // next before it is checked: equal bytes were checked and measured when
  // the dictionary was installed, and comparing is cheaper than checking.
  // Not so for ASCII in a dictionary past the table's own few entries: it is
  // checked as fast as it is compared, and without reading the entry's
  // bytes, which lie all over the dictionary and seldom in cache. A string
  // as long as such an entry expected next is taken to be it, and measured.
  // Inlined, so that a block without a dictionary pays one test for it. Null
  // when the string is to be measured.
  [[gnu::always_inline]] const Utf8Shape *listed_shape(std::string_view text) noexcept {
    if (next_listed_ < string_table_.size()) {
      const TableString &listed = string_table_[next_listed_];
      if (listed.text.size() == text.size()) {
        if (listed.shape.ascii() && string_table_.size() > StringTable::kInline) {
          ++next_listed_;
          return nullptr;
        }
        if (same_text(listed.text.data(), text.data(), text.size())) {
          ++next_listed_;
          return &listed.shape;
        }
      }
    }
    return nullptr;
  }

  // Counts what the builders will hold towards the one `max_memory` budget
  // of the decode call, saturating; a string is counted by `utf8_cost`.
  bool charge(std::uint64_t bytes) noexcept {
    memory_used_ = bytes > UINT64_MAX - memory_used_ ? UINT64_MAX : memory_used_ + bytes;
    return memory_used_ <= limits_.max_memory;
  }

  // Builders that take a string's shape are spared measuring it again.
  template <Builder B>
  static typename B::Node build_str(B &builder, std::string_view text, Utf8Shape shape) {
    if constexpr (requires { builder.str_value(text, shape); })
      return builder.str_value(text, shape);
    else
      return builder.str_value(text);
  }

  template <Builder B> Step<typename B::Node> made(B &builder, typename B::Node &&node) {
    if (builder.failed(node)) [[unlikely]]
      return builder_stop();
    return std::move(node);
  }
  std::unexpected<Halt> builder_stop() {
    error_.reset();
    return std::unexpected(Halt{});
  }
  DecodeStop take_stop() {
    DecodeStop stop{std::move(error_)};
    error_.reset();
    return stop;
  }

  // Out of line and cold, so the walker's hot path stays small.
  [[gnu::cold]] std::unexpected<Halt> fail(BrelmError error);
  [[gnu::cold]] std::unexpected<Halt> fail_eof(std::uint64_t offset);
  [[gnu::cold]] std::unexpected<Halt> fail_wire_type(std::uint8_t tag);
  [[gnu::cold]] std::unexpected<Halt> fail_depth();
  [[gnu::cold]] std::unexpected<Halt> fail_items(std::uint64_t count);
  [[gnu::cold]] std::unexpected<Halt> fail_string_length(std::uint64_t length);
  [[gnu::cold]] std::unexpected<Halt> fail_memory();
  [[gnu::cold]] std::unexpected<Halt> fail_utf8(std::uint64_t offset);
  [[gnu::cold]] std::unexpected<Halt> fail_reference(std::uint64_t index);

  const std::uint8_t *data_;
  std::size_t size_;
  // Next byte at block level: past the header, then always on a block's
  // first byte.
  std::size_t pos_ = 0;
  bool header_read_ = false;
  // A clean end was reached; nothing further is read.
  bool ended_ = false;
  // The current data block began at block_start_; its unread rest is
  // [value_pos_, block_end_), and there is none when they meet.
  std::size_t block_start_ = 0;
  std::size_t value_pos_ = 0;
  std::size_t block_end_ = 0;
  // Targets of string references: views of dictionary entries, into the
  // input or into `dict_arena_` where their bytes had to be joined, then
  // views into the input for strings of the block.
  StringTable string_table_;
  DictArena dict_arena_;
  bool dict_pending_ = false;
  // Most blocks never refer past their dictionary, so the block's own strings
  // are recorded only from the first reference that needs them on (which
  // first collects the earlier ones); until then a string costs nothing.
  bool recording_ = false;
  // The table entry the block's next full string is expected to repeat.
  std::size_t next_listed_ = 0;
  Limits limits_;
  std::uint64_t depth_ = 0;
  std::uint64_t memory_used_ = 0;
  std::optional<BrelmError> error_;
};

// ===== Value walk =====
// The walker is a template so that each builder's calls inline into it; it
// must live here because the Python module instantiates it with its own.

template <Builder B> DecodeResult<std::vector<typename B::Node>> Decoder::decode_all(B &builder) {
  std::vector<typename B::Node> values;
  for (;;) {
    if (value_pos_ >= block_end_) {
      auto entered = enter_data_block();
      if (!entered) [[unlikely]]
        return std::unexpected(DecodeStop{std::move(entered).error()});
      if (!*entered) return values;
    }
    auto value = read_value(builder, block_end_);
    if (!value) [[unlikely]]
      return std::unexpected(take_stop());
    values.push_back(std::move(*value));
  }
}

template <Builder B>
DecodeResult<std::optional<typename B::Node>> Decoder::decode_next(B &builder) {
  if (value_pos_ >= block_end_) {
    auto entered = enter_data_block();
    if (!entered) return std::unexpected(DecodeStop{std::move(entered).error()});
    if (!*entered) return std::nullopt;
  }
  auto value = read_value(builder, block_end_);
  if (!value) return std::unexpected(take_stop());
  return std::optional<typename B::Node>(std::move(*value));
}

template <Builder B>
Decoder::Step<typename B::Node> Decoder::read_value(B &builder, std::size_t end) {
  if (value_pos_ >= end) [[unlikely]]
    return fail_eof(value_pos_);
  const std::uint8_t tag = data_[value_pos_++];
  // Only the low four bits name the wire type; the high ones are ignored.
  switch (tag & wire::kWireTypeMask) {
  case wire::kNull:
    return made(builder, builder.null_value());
  case wire::kBool:
    if (value_pos_ >= end) [[unlikely]]
      return fail_eof(value_pos_);
    return made(builder, builder.bool_value(data_[value_pos_++] != 0));
  case wire::kUInt: {
    std::uint64_t n;
    if (!read_int_varint(end, n)) [[unlikely]]
      return std::unexpected(Halt{});
    return made(builder, builder.uint_value(n));
  }
  case wire::kInt: {
    std::uint64_t n;
    if (!read_int_varint(end, n)) [[unlikely]]
      return std::unexpected(Halt{});
    return made(builder, builder.int_value(zigzag_decode(n)));
  }
  case wire::kFloat: {
    if (end - value_pos_ < 8) [[unlikely]]
      return fail_eof(value_pos_);
    const double d = float_after_tag(value_pos_ - 1);
    value_pos_ += 8;
    return made(builder, builder.float_value(d));
  }
  case wire::kString:
    return read_string(builder, end);
  case wire::kObjectStart:
    return read_object(builder, end);
  case wire::kArrayStart:
    return read_array(builder, end);
  case wire::kStringRef:
    return read_reference(builder, end);
  default:
    return fail_wire_type(tag);
  }
}

template <Builder B>
Decoder::Step<typename B::Node> Decoder::read_string(B &builder, std::size_t end) {
  if (value_pos_ >= end) [[unlikely]]
    return fail_eof(value_pos_);
  const std::uint8_t subtype = data_[value_pos_++];
  const auto length = read_varint(end);
  if (!length) [[unlikely]]
    return std::unexpected(length.error());
  // Both limits come before the bounds check, so an oversized declaration is
  // refused as such even when its content is missing too.
  if (*length > limits_.max_string_length) [[unlikely]]
    return fail_string_length(*length);
  if (!charge(*length)) [[unlikely]]
    return fail_memory();
  const std::size_t start = value_pos_;
  if (*length > end - start) [[unlikely]]
    return fail_eof(start + *length);
  value_pos_ += *length;
  const std::uint8_t *content = data_ + start;
  if (subtype != wire::kSubtypeStr)
    return made(builder, builder.bytes_value({content, static_cast<std::size_t>(*length)}));
  const std::string_view text(reinterpret_cast<const char *>(content), *length);
  // Either source's shape is taken field by field: assigned whole, it was
  // stored in two pieces and loaded back in one, a load that must wait for
  // the stores to retire, on every string.
  std::size_t chars;
  char32_t widest;
  if (const Utf8Shape *listed = listed_shape(text)) {
    chars = listed->chars;
    widest = listed->widest;
  } else {
    const Utf8Shape measured = utf8_shape(content, *length);
    if (!measured.valid()) [[unlikely]]
      return fail_utf8(start);
    chars = measured.chars;
    widest = measured.widest;
  }
  const Utf8Shape shape{chars, widest};
  const std::size_t cost = shape.cost(*length);
  // Wide characters cost more than their bytes, which are charged already.
  if (cost != *length && !charge(cost - *length)) [[unlikely]]
    return fail_memory();
  if (recording_) string_table_.push_back({text, shape});
  return made(builder, build_str(builder, text, shape));
}

template <Builder B>
Decoder::Step<typename B::Node> Decoder::read_reference(B &builder, std::size_t end) {
  const std::size_t tag_at = value_pos_ - 1;
  const auto index = read_varint(end);
  if (!index) [[unlikely]]
    return std::unexpected(index.error());
  if (*index >= string_table_.size()) [[unlikely]] {
    if (!recording_) record_block_strings(tag_at);
    if (*index >= string_table_.size()) return fail_reference(*index);
  }
  const TableString &target = string_table_[*index];
  // Each reference yields a fresh copy, so it is charged like the string it
  // stands for; otherwise a few bytes could demand unbounded memory.
  if (!charge(target.cost())) [[unlikely]]
    return fail_memory();
  return made(builder, build_str(builder, target.text, target.shape));
}

template <Builder B>
Decoder::Step<typename B::Node> Decoder::read_array(B &builder, std::size_t end) {
  const auto count = open_container(end);
  if (!count) [[unlikely]]
    return std::unexpected(count.error());
  auto array = builder.array(static_cast<std::size_t>(std::min(*count, kReserveCap)));
  if (builder.failed(array)) [[unlikely]]
    return builder_stop();
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Arrays of floats (coordinates, samples) take theirs without the
    // general dispatch and the result it passes back through memory, and so
    // do arrays of unsigned ints (indices) and of short arrays of floats.
    if (end - value_pos_ > 8) {
      const std::uint8_t type = data_[value_pos_] & wire::kWireTypeMask;
      if (type == wire::kFloat) {
        const double d = float_after_tag(value_pos_);
        value_pos_ += 9;
        if (!push_made(builder, array, builder.float_value(d))) [[unlikely]]
          return builder_stop();
        continue;
      }
      if (type == wire::kUInt) {
        ++value_pos_;
        std::uint64_t n;
        if (!read_int_varint(end, n)) [[unlikely]]
          return std::unexpected(Halt{});
        if (!push_made(builder, array, builder.uint_value(n))) [[unlikely]]
          return builder_stop();
        continue;
      }
      if (type == wire::kArrayStart) {
        if (const std::size_t floats = short_float_array(end)) {
          auto inner = builder.array(floats);
          if (builder.failed(inner)) [[unlikely]]
            return builder_stop();
          for (std::size_t k = 0; k < floats; ++k)
            if (!push_made(builder, inner,
                           builder.float_value(float_after_tag(value_pos_ + 2 + k * 9))))
                [[unlikely]]
              return builder_stop();
          value_pos_ += 2 + floats * 9;
          if (value_pos_ < end && data_[value_pos_] == wire::kArrayEnd) ++value_pos_;
          if (!builder.array_push(array, std::move(inner))) [[unlikely]]
            return builder_stop();
          continue;
        }
      }
    }
    auto element = read_value(builder, end);
    if (!element) [[unlikely]]
      return std::unexpected(element.error());
    if (!builder.array_push(array, std::move(*element))) [[unlikely]]
      return builder_stop();
  }
  close_container(end, wire::kArrayEnd);
  return array;
}

template <Builder B>
Decoder::Step<typename B::Node> Decoder::read_object(B &builder, std::size_t end) {
  const auto count = open_container(end);
  if (!count) [[unlikely]]
    return std::unexpected(count.error());
  auto object = builder.object(static_cast<std::size_t>(std::min(*count, kReserveCap)));
  if (builder.failed(object)) [[unlikely]]
    return builder_stop();
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key_length = read_varint(end);
    if (!key_length) [[unlikely]]
      return std::unexpected(key_length.error());
    const std::size_t key_start = value_pos_;
    if (*key_length > end - key_start) [[unlikely]]
      return fail_eof(*key_length > UINT64_MAX - key_start ? UINT64_MAX : key_start + *key_length);
    const std::uint8_t *key = data_ + key_start;
    const Utf8Shape key_shape = utf8_shape(key, *key_length);
    if (!key_shape.valid()) [[unlikely]]
      return fail_utf8(key_start);
    value_pos_ += *key_length;
    auto value = read_value(builder, end);
    if (!value) [[unlikely]]
      return std::unexpected(value.error());
    const std::string_view key_text(reinterpret_cast<const char *>(key), *key_length);
    bool put;
    if constexpr (requires { builder.object_put(object, key_text, key_shape, std::move(*value)); })
      put = builder.object_put(object, key_text, key_shape, std::move(*value));
    else
      put = builder.object_put(object, key_text, std::move(*value));
    if (!put) [[unlikely]]
      return builder_stop();
  }
  close_container(end, wire::kObjectEnd);
  return object;
}

} // namespace brelm
