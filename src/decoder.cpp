#include "decoder.hpp"

#include "varint.hpp"

#include <format>

namespace brelm {

namespace {

// Dictionaries cannot make the decoder reserve more entries than this up
// front, whatever count they declare.
constexpr std::uint64_t kDictReserveCap = 4096;

std::uint64_t load_le64(const std::uint8_t *at) noexcept {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

Result<void> verify_checksum(std::span<const std::uint8_t> payload, std::uint64_t stored) {
  const std::uint64_t computed = checksum(payload);
  if (computed != stored) return std::unexpected(BrelmError::checksum_mismatch(stored, computed));
  return {};
}

// Compressed payloads are recognised but never inflated; the size prefix is
// still checked so that an absurd declaration is reported as such.
BrelmError refuse_compressed(std::span<const std::uint8_t> payload, std::uint8_t code,
                             const Limits &limits) {
  const auto size = decode_varint(payload, 0);
  if (!size) return size.error();
  if (size->value > limits.max_block_size)
    return BrelmError::block_too_large(size->value, limits.max_block_size);
  static constexpr const char *kTexts[] = {
      "",
      "zstd decompression not available (enable 'zstd' feature)",
      "snappy decompression not available (enable 'snappy' feature)",
      "lz4 decompression not available (enable 'lz4' feature)",
  };
  return BrelmError::decompression_failed(kTexts[code]);
}

BrelmError malformed_trailer() {
  return BrelmError::invalid_data("malformed trailer");
}

} // namespace

Result<std::vector<Value>> Decoder::decode_all_owned() {
  ValueBuilder builder;
  auto values = decode_all(builder);
  if (!values) return std::unexpected(std::move(*values.error().error));
  return std::move(*values);
}

Result<std::optional<Value>> Decoder::decode_next_owned() {
  ValueBuilder builder;
  auto value = decode_next(builder);
  if (!value) return std::unexpected(std::move(*value.error().error));
  return std::move(*value);
}

Result<std::optional<BlockInfo>> Decoder::read_next_block() {
  if (ended_) return std::nullopt;
  const std::span<const std::uint8_t> all(data_, size_);
  if (!header_read_) {
    // No input at all is an empty stream; a few bytes are a cut header.
    if (size_ == 0) {
      ended_ = true;
      return std::nullopt;
    }
    if (size_ < wire::kHeaderSize) return std::unexpected(BrelmError::unexpected_eof(size_));
    if (std::memcmp(data_, wire::kMagic, sizeof wire::kMagic) != 0)
      return std::unexpected(BrelmError::invalid_magic());
    // Byte 7 is reserved and accepted whatever it holds.
    header_read_ = true;
    pos_ = wire::kHeaderSize;
  }
  for (;;) {
    // Running out exactly between blocks is a clean end.
    if (pos_ >= size_) {
      ended_ = true;
      return std::nullopt;
    }
    const std::size_t type_at = pos_;
    const std::uint8_t type = data_[pos_++];
    if (type == wire::kBlockTrailer) {
      BRELM_TRY(verify_trailer(type_at));
      ended_ = true;
      return std::nullopt;
    }
    if (type < 1 || type > 4) return std::unexpected(BrelmError::invalid_block_type(type));
    const Varint length = BRELM_TRY(decode_varint(all, pos_));
    pos_ += length.size;
    if (length.value > limits_.max_block_size)
      return std::unexpected(BrelmError::block_too_large(length.value, limits_.max_block_size));
    if (pos_ >= size_) return std::unexpected(BrelmError::unexpected_eof(pos_));
    const std::uint8_t compression = data_[pos_++];
    if (compression > 3) return std::unexpected(BrelmError::unknown_compression(compression));
    if (size_ - pos_ < 8) return std::unexpected(BrelmError::unexpected_eof(pos_));
    const std::uint64_t stored = load_le64(data_ + pos_);
    pos_ += 8;
    if (length.value > size_ - pos_)
      return std::unexpected(BrelmError::unexpected_eof(pos_ + length.value));
    const std::size_t start = pos_;
    pos_ += length.value;
    const std::span<const std::uint8_t> payload(data_ + start, length.value);
    // A dictionary is always read as stored, whatever its compression byte.
    if (type == wire::kBlockStringDict) {
      BRELM_TRY(verify_checksum(payload, stored));
      BRELM_TRY(install_dictionary(payload));
      continue;
    }
    if (compression != 0) return std::unexpected(refuse_compressed(payload, compression, limits_));
    BRELM_TRY(verify_checksum(payload, stored));
    return BlockInfo{type, start, pos_};
  }
}

Result<bool> Decoder::enter_data_block() {
  for (;;) {
    const std::optional<BlockInfo> block = BRELM_TRY(read_next_block());
    if (!block) return false;
    // Types 2 and 3 are reserved: verified by framing, never interpreted.
    if (block->block_type != wire::kBlockData) continue;
    block_start_ = value_pos_ = block->start;
    block_end_ = block->end;
    // A dictionary serves only the data block right behind it.
    if (dict_pending_) {
      dict_pending_ = false;
    } else {
      string_table_.clear();
      dict_arena_ = std::string();
    }
    recording_ = false;
    if (value_pos_ < block_end_) return true;
  }
}

Result<void> Decoder::verify_trailer(std::size_t type_at) {
  const Varint length = BRELM_TRY(decode_varint({data_, size_}, pos_));
  pos_ += length.size;
  if (length.value != 8) return std::unexpected(malformed_trailer());
  if (pos_ >= size_) return std::unexpected(BrelmError::unexpected_eof(pos_));
  if (data_[pos_++] != 0) return std::unexpected(malformed_trailer());
  if (size_ - pos_ < 8) return std::unexpected(BrelmError::unexpected_eof(pos_));
  const std::uint64_t stored = load_le64(data_ + pos_);
  pos_ += 8;
  if (size_ - pos_ < 8) return std::unexpected(BrelmError::unexpected_eof(pos_ + 8));
  const std::uint8_t *payload = data_ + pos_;
  pos_ += 8;
  BRELM_TRY(verify_checksum({payload, 8}, stored));
  const std::uint64_t whole = load_le64(payload);
  const std::uint64_t computed = checksum({data_, type_at});
  if (whole != computed) return std::unexpected(BrelmError::checksum_mismatch(whole, computed));
  return {};
}

// All entry strings are joined into one arena first and viewed only once it
// is complete, since growing it moves its bytes. Views then live as long as
// the table does: both are replaced together.
Result<void> Decoder::install_dictionary(std::span<const std::uint8_t> payload) {
  const Varint count = BRELM_TRY(decode_varint(payload, 0));
  if (count.value > limits_.max_items)
    return std::unexpected(BrelmError::too_many_items(count.value, limits_.max_items));
  std::size_t at = count.size;

  struct Entry {
    std::uint64_t index;
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Entry> entries;
  entries.reserve(std::min(count.value, kDictReserveCap));
  std::string arena;
  // The suffixes alone fill at most the payload, a fair first guess.
  arena.reserve(payload.size());
  // With no entries the table still holds one empty string.
  std::uint64_t table_size = 1;
  std::size_t previous_offset = 0;
  std::size_t previous_length = 0;
  for (std::uint64_t i = 0; i < count.value; ++i) {
    const Varint index = BRELM_TRY(decode_varint(payload, at));
    at += index.size;
    if (index.value >= count.value)
      return std::unexpected(BrelmError::invalid_data(std::format(
          "StringDict entry has original_idx {} >= count {}", index.value, count.value)));
    const Varint prefix = BRELM_TRY(decode_varint(payload, at));
    at += prefix.size;
    const Varint suffix = BRELM_TRY(decode_varint(payload, at));
    at += suffix.size;
    if (suffix.value > payload.size() - at) return std::unexpected(BrelmError::unexpected_eof(at));
    // A prefix longer than the previous string takes all of it.
    const std::size_t shared = std::min<std::uint64_t>(prefix.value, previous_length);
    const std::size_t length = shared + suffix.value;
    // Front coding lets each entry repeat the whole previous string for a
    // few bytes of payload, so the joined size is bounded like decoded
    // content lest a small block demand quadratic memory.
    if (length > limits_.max_memory - arena.size())
      return std::unexpected(
          BrelmError::memory_limit_exceeded(arena.size() + length, limits_.max_memory));
    const std::size_t offset = arena.size();
    const std::uint8_t *suffix_bytes = payload.data() + at;
    arena.resize_and_overwrite(offset + length, [&](char *buffer, std::size_t size) {
      std::memcpy(buffer + offset, buffer + previous_offset, shared);
      std::memcpy(buffer + offset + shared, suffix_bytes, suffix.value);
      return size;
    });
    at += suffix.value;
    // Checked joined: a shared prefix may end inside a character.
    if (!valid_utf8(reinterpret_cast<const std::uint8_t *>(arena.data()) + offset, length))
      return std::unexpected(BrelmError::invalid_utf8(at));
    entries.push_back({index.value, offset, length});
    table_size = i == 0 ? index.value + 1 : std::max(table_size, index.value + 1);
    previous_offset = offset;
    previous_length = length;
  }

  // Unnamed indices keep the empty string; a repeated index keeps its last
  // entry.
  std::vector<std::string_view> table(table_size);
  dict_arena_ = std::move(arena);
  for (const Entry &entry : entries)
    table[entry.index] = std::string_view(dict_arena_.data() + entry.offset, entry.length);
  string_table_ = std::move(table);
  dict_pending_ = true;
  return {};
}

namespace {

// Builds nothing; walks only for the walker's side effects.
struct NullBuilder {
  using Node = bool;
  Node null_value() { return {}; }
  Node bool_value(bool) { return {}; }
  Node uint_value(std::uint64_t) { return {}; }
  Node int_value(std::int64_t) { return {}; }
  Node float_value(double) { return {}; }
  Node str_value(std::string_view) { return {}; }
  Node bytes_value(std::span<const std::uint8_t>) { return {}; }
  Node array(std::size_t) { return {}; }
  bool array_push(Node &, Node &&) { return true; }
  Node object(std::size_t) { return {}; }
  bool object_put(Node &, std::string_view, Node &&) { return true; }
  bool failed(const Node &) const { return false; }
};

} // namespace

// Walks the block again from its start, with recording on, up to the
// reference at `until`. Those bytes were decoded once already, so the walk
// meets the same strings in the same order; it stops where a read would cross
// `until`, by then past the last string before it. Nothing the walk changes
// may outlive it but the table.
void Decoder::record_block_strings(std::size_t until) {
  const std::size_t value_pos = value_pos_;
  const std::uint64_t depth = depth_;
  const std::uint64_t memory_used = memory_used_;
  recording_ = true;
  value_pos_ = block_start_;
  depth_ = 0;
  // The first walk stayed within the memory limit counting all of this, so
  // starting from nothing the second cannot stop early on it.
  memory_used_ = 0;
  NullBuilder builder;
  while (value_pos_ < until && read_value(builder, until)) {
  }
  error_.reset();
  value_pos_ = value_pos;
  depth_ = depth;
  memory_used_ = memory_used;
}

Decoder::Step<std::uint64_t> Decoder::read_varint_slow(std::size_t end) {
  // With room for the longest form ahead, the bytes need no bounds checks;
  // only a tenth byte can still be refused, by the general reader below.
  if (end - value_pos_ >= kMaxVarintSize) {
    const std::uint8_t *at = data_ + value_pos_;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintSize - 1; ++i) {
      value |= std::uint64_t{at[i] & 0x7Fu} << (7 * i);
      if ((at[i] & 0x80) == 0) {
        value_pos_ += i + 1;
        return value;
      }
    }
  }
  const auto varint = decode_varint({data_, end}, value_pos_);
  if (!varint) return fail(varint.error());
  value_pos_ += varint->size;
  return varint->value;
}

std::unexpected<Decoder::Halt> Decoder::fail(BrelmError error) {
  error_ = std::move(error);
  return std::unexpected(Halt{});
}
std::unexpected<Decoder::Halt> Decoder::fail_eof(std::uint64_t offset) {
  return fail(BrelmError::unexpected_eof(offset));
}
std::unexpected<Decoder::Halt> Decoder::fail_wire_type(std::uint8_t tag) {
  return fail(BrelmError::invalid_wire_type(tag));
}
std::unexpected<Decoder::Halt> Decoder::fail_depth() {
  return fail(BrelmError::nesting_too_deep(depth_, limits_.max_nesting_depth));
}
std::unexpected<Decoder::Halt> Decoder::fail_items(std::uint64_t count) {
  return fail(BrelmError::too_many_items(count, limits_.max_items));
}
std::unexpected<Decoder::Halt> Decoder::fail_string_length(std::uint64_t length) {
  return fail(BrelmError::memory_limit_exceeded(length, limits_.max_string_length));
}
std::unexpected<Decoder::Halt> Decoder::fail_memory() {
  return fail(BrelmError::memory_limit_exceeded(memory_used_, limits_.max_memory));
}
std::unexpected<Decoder::Halt> Decoder::fail_utf8(std::uint64_t offset) {
  return fail(BrelmError::invalid_utf8(offset));
}
std::unexpected<Decoder::Halt> Decoder::fail_reference(std::uint64_t index) {
  return fail(BrelmError::invalid_data(std::format(
      "string reference {} out of range (table holds {})", index, string_table_.size())));
}

} // namespace brelm
