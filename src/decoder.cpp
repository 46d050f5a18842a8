#include "decoder.hpp"

#include "byte_buffer.hpp"

#include <format>

namespace brelm {

namespace {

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

Result<std::uint8_t> Decoder::read_next_block() {
  if (ended_) return wire::kBlockTrailer;
  if (!header_read_) {
    if (size_ < wire::kHeaderSize) return std::unexpected(BrelmError::unexpected_eof(size_));
    if (std::memcmp(data_, wire::kMagic, sizeof wire::kMagic) != 0)
      return std::unexpected(BrelmError::invalid_magic());
    // Byte 7 is reserved and accepted whatever it holds.
    header_read_ = true;
    pos_ = wire::kHeaderSize;
  }
  for (;;) {
    // Every finished stream ends in a trailer, so running out between
    // blocks means the stream was cut.
    if (pos_ >= size_) return std::unexpected(BrelmError::unexpected_eof(size_));
    const std::size_t type_at = pos_;
    const std::uint8_t type = data_[pos_++];
    if (type == wire::kBlockTrailer) {
      BRELM_TRY(verify_trailer(type_at));
      ended_ = true;
      return wire::kBlockTrailer;
    }
    if (!wire::is_framed_block(type)) return std::unexpected(BrelmError::invalid_block_type(type));
    const Varint length = BRELM_TRY(decode_varint({data_, size_}, pos_));
    pos_ += length.size;
    if (length.value > limits_.max_block_size)
      return std::unexpected(BrelmError::block_too_large(length.value, limits_.max_block_size));
    if (pos_ >= size_) return std::unexpected(BrelmError::unexpected_eof(pos_));
    const std::uint8_t compression = data_[pos_++];
    if (!wire::is_known_compression(compression))
      return std::unexpected(BrelmError::unknown_compression(compression));
    if (size_ - pos_ < wire::kChecksumSize)
      return std::unexpected(BrelmError::unexpected_eof(pos_));
    const std::uint64_t stored = load_le64(data_ + pos_);
    pos_ += wire::kChecksumSize;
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
    if (compression != static_cast<std::uint8_t>(Compression::None))
      return std::unexpected(refuse_compressed(payload, compression, limits_));
    BRELM_TRY(verify_checksum(payload, stored));
    if (type == wire::kBlockData) {
      block_start_ = value_pos_ = start;
      block_end_ = pos_;
    }
    return type;
  }
}

Result<bool> Decoder::enter_data_block() {
  for (;;) {
    const Result<std::uint8_t> type = read_next_block();
    if (!type) [[unlikely]]
      return std::unexpected(type.error());
    if (*type == wire::kBlockTrailer) return false;
    // Reserved blocks are verified by framing, never interpreted.
    if (*type != wire::kBlockData) continue;
    // A dictionary serves only the data block right behind it.
    if (dict_pending_)
      dict_pending_ = false;
    else
      release_dictionary();
    recording_ = false;
    next_listed_ = 0;
    if (value_pos_ < block_end_) return true;
  }
}

Result<void> Decoder::verify_trailer(std::size_t type_at) {
  const Varint length = BRELM_TRY(decode_varint({data_, size_}, pos_));
  pos_ += length.size;
  if (length.value != wire::kTrailerPayloadSize) return std::unexpected(malformed_trailer());
  if (pos_ >= size_) return std::unexpected(BrelmError::unexpected_eof(pos_));
  if (data_[pos_++] != static_cast<std::uint8_t>(Compression::None))
    return std::unexpected(malformed_trailer());
  if (size_ - pos_ < wire::kChecksumSize) return std::unexpected(BrelmError::unexpected_eof(pos_));
  const std::uint64_t stored = load_le64(data_ + pos_);
  pos_ += wire::kChecksumSize;
  if (size_ - pos_ < wire::kTrailerPayloadSize)
    return std::unexpected(BrelmError::unexpected_eof(pos_ + wire::kTrailerPayloadSize));
  const std::uint8_t *payload = data_ + pos_;
  pos_ += wire::kTrailerPayloadSize;
  BRELM_TRY(verify_checksum({payload, wire::kTrailerPayloadSize}, stored));
  const std::uint64_t whole = load_le64(payload);
  const std::uint64_t computed = checksum({data_, type_at});
  if (whole != computed) return std::unexpected(BrelmError::checksum_mismatch(whole, computed));
  return {};
}

void Decoder::release_dictionary() noexcept {
  string_table_.clear();
  dict_arena_.release();
}

namespace {

// Frames one entry into `entry`, which is filled in place rather than
// returned: a result copied out whole is loaded back in wider pieces than it
// was stored in, which stalls every entry.
[[gnu::always_inline]] inline Result<void> read_dict_entry(std::span<const std::uint8_t> payload,
                                                           std::size_t &at, std::uint64_t count,
                                                           std::size_t previous_length,
                                                           DictEntry &entry) {
  const Varint index = BRELM_TRY(decode_varint(payload, at));
  at += index.size;
  if (index.value >= count)
    return std::unexpected(BrelmError::invalid_data(
        std::format("StringDict entry has original_idx {} >= count {}", index.value, count)));
  const Varint prefix = BRELM_TRY(decode_varint(payload, at));
  at += prefix.size;
  const Varint suffix = BRELM_TRY(decode_varint(payload, at));
  at += suffix.size;
  if (suffix.value > payload.size() - at) return std::unexpected(BrelmError::unexpected_eof(at));
  // A prefix longer than the previous string takes all of it.
  const std::size_t shared = std::min<std::uint64_t>(prefix.value, previous_length);
  entry.index = index.value;
  entry.shared = shared;
  entry.suffix_at = at;
  entry.length = shared + suffix.value;
  at += suffix.value;
  return {};
}

// An entry that shares no prefix is its suffix, and one that adds no suffix
// is a prefix of the entry before: both are viewed where their bytes lie, in
// the payload or in that entry. Only the others are joined into the arena.
bool joins(const DictEntry &entry) noexcept {
  return entry.shared != 0 && entry.length != entry.shared;
}

// What an index no entry names holds.
constexpr TableString kEmptyString{{}, Utf8Shape{0, 0x7F}};

} // namespace

// Front coding lets each entry repeat the whole previous string for a few
// bytes of payload, so its bytes are weighed against the budget before they
// are joined, lest a small block demand quadratic memory.
Result<void> Decoder::admit_entry(const DictEntry &entry) const {
  if (entry.length > limits_.max_memory - memory_used_)
    return std::unexpected(
        BrelmError::memory_limit_exceeded(memory_used_ + entry.length, limits_.max_memory));
  return {};
}

// Places an entry's bytes (see `joins`; `room` is where they are joined),
// checks and charges them, and writes the result to `settled`, which may be
// `previous`.
Result<void> Decoder::settle_entry(const DictEntry &entry, const std::uint8_t *payload,
                                   const TableString &previous, char *room, TableString &settled) {
  const std::uint8_t *const suffix = payload + entry.suffix_at;
  const std::size_t suffix_length = entry.length - entry.shared;
  const char *text = reinterpret_cast<const char *>(suffix);
  if (entry.shared != 0) {
    text = previous.text.data();
    if (suffix_length != 0) {
      // Most entries are short: their pieces are copied without a call.
      copy_bytes(reinterpret_cast<std::uint8_t *>(room), text, entry.shared);
      copy_bytes(reinterpret_cast<std::uint8_t *>(room) + entry.shared, suffix, suffix_length);
      text = room;
    }
  }
  // An ASCII prefix ends on a character, so the suffix is all that is left to
  // measure; otherwise the joined string is measured whole, as a shared
  // prefix may end inside a character.
  Utf8Shape shape{entry.length, 0x7F};
  if (entry.shared == 0 || previous.shape.ascii()) {
    if (!is_ascii({reinterpret_cast<const char *>(suffix), suffix_length})) {
      shape = utf8_shape(suffix, suffix_length);
      shape.chars += entry.shared;
    }
  } else {
    shape = utf8_shape(reinterpret_cast<const std::uint8_t *>(text), entry.length);
  }
  if (!shape.valid())
    return std::unexpected(BrelmError::invalid_utf8(entry.suffix_at + suffix_length));
  if (!charge(shape.cost(entry.length)))
    return std::unexpected(BrelmError::memory_limit_exceeded(memory_used_, limits_.max_memory));
  settled = {std::string_view(text, entry.length), shape};
  return {};
}

// Entries are framed, weighed against the budget, joined, checked and
// charged in stored order, so the first entry with a fault reports it, and
// within an entry its framing comes first. A small dictionary is installed in
// one pass straight into the table's and the arena's own room; one whose
// joined strings outgrow that room is installed again as a large one.
Result<void> Decoder::install_dictionary(std::span<const std::uint8_t> payload) {
  // The old dictionary serves no block any more; its memory goes first.
  release_dictionary();
  const Varint count = BRELM_TRY(decode_varint(payload, 0));
  if (count.value > limits_.max_items)
    return std::unexpected(BrelmError::too_many_items(count.value, limits_.max_items));
  if (count.value <= StringTable::kInline) {
    const std::uint64_t memory_used = memory_used_;
    if (BRELM_TRY(install_few_entries(payload, count.size, count.value))) return {};
    memory_used_ = memory_used;
  }
  return install_many_entries(payload, count.size, count.value);
}

// One pass; false, with nothing installed, when the joined strings would
// outgrow the arena's own bytes. The table's entries are written as they are
// settled and become its content only once every entry passed.
Result<bool> Decoder::install_few_entries(std::span<const std::uint8_t> payload, std::size_t at,
                                          std::uint64_t count) {
  const std::span<TableString, StringTable::kInline> slots = string_table_.few();
  const std::span<char, DictArena::kInline> arena = dict_arena_.few();
  std::size_t filled = 0;
  std::uint32_t named = 0;
  // With no entries the table still holds one empty string.
  std::size_t table_size = 1;
  TableString previous = kEmptyString;
  for (std::uint64_t i = 0; i < count; ++i) {
    DictEntry entry{};
    BRELM_TRY(read_dict_entry(payload, at, count, previous.text.size(), entry));
    BRELM_TRY(admit_entry(entry));
    char *room = arena.data() + filled;
    if (joins(entry)) {
      if (entry.length > arena.size() - filled) return false;
      filled += entry.length;
    }
    BRELM_TRY(settle_entry(entry, payload.data(), previous, room, previous));
    slots[entry.index] = previous;
    named |= 1u << entry.index;
    table_size = std::max<std::size_t>(table_size, entry.index + 1);
  }
  // Unnamed indices keep the empty string; a repeated index keeps its last
  // entry.
  for (std::uint32_t unnamed = ~named & ((1u << table_size) - 1); unnamed != 0;
       unnamed &= unnamed - 1)
    slots[std::countr_zero(unnamed)] = kEmptyString;
  string_table_.use_few(table_size);
  dict_pending_ = true;
  return true;
}

// Two passes, so the joined strings go into one arena allocated once at its
// final size: the first frames the entries, adds up the bytes to join and
// sizes the table, the second frames them again, settles them and lays them
// out. The first stops at the first framing fault or at the entry whose bytes
// alone would cross the budget, and the second reports that only once every
// earlier entry passed; the table is made only when the first met no fault.
// The arena and the table are the decoder's own from the start, and are
// released together.
Result<void> Decoder::install_many_entries(std::span<const std::uint8_t> payload, std::size_t at,
                                           std::uint64_t count) {
  const std::size_t first_at = at;
  std::optional<BrelmError> framing_fault;
  // The joined size is bounded by the budget before anything is allocated.
  const std::uint64_t budget = limits_.max_memory - memory_used_;
  std::uint64_t charged = 0;
  std::uint64_t joined = 0;
  std::uint64_t framed = 0;
  bool over_budget = false;
  std::size_t table_size = 1;
  std::size_t previous_length = 0;
  while (framed < count) {
    DictEntry entry{};
    auto read = read_dict_entry(payload, at, count, previous_length, entry);
    if (!read) {
      framing_fault = std::move(read).error();
      break;
    }
    ++framed;
    previous_length = entry.length;
    table_size = std::max<std::size_t>(table_size, entry.index + 1);
    if (entry.length > budget - charged) {
      over_budget = true;
      break;
    }
    charged += entry.length;
    if (joins(entry)) joined += entry.length;
  }

  // The first pass counted exactly the bytes the second can join before it
  // stops, so the arena is filled in order.
  char *const arena = dict_arena_.make(joined);
  std::size_t filled = 0;
  // Unnamed indices keep the empty string; a repeated index keeps its last
  // entry.
  const bool complete = !framing_fault && !over_budget;
  if (complete) string_table_.assign(table_size, kEmptyString);
  const auto settle_all = [&]() -> Result<void> {
    at = first_at;
    TableString previous = kEmptyString;
    for (std::uint64_t i = 0; i < framed; ++i) {
      DictEntry entry{};
      BRELM_TRY(read_dict_entry(payload, at, count, previous.text.size(), entry));
      BRELM_TRY(admit_entry(entry));
      char *const room = arena + filled;
      if (joins(entry)) filled += entry.length;
      BRELM_TRY(settle_entry(entry, payload.data(), previous, room, previous));
      if (complete) string_table_[entry.index] = previous;
    }
    if (framing_fault) return std::unexpected(std::move(*framing_fault));
    return {};
  };
  if (auto settled = settle_all(); !settled) {
    release_dictionary();
    return settled;
  }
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
  const std::size_t next_listed = next_listed_;
  recording_ = true;
  next_listed_ = 0;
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
  next_listed_ = next_listed;
}

bool Decoder::read_varint_exact(std::size_t end, std::uint64_t &value) {
  const auto varint = decode_long_varint({data_, end}, value_pos_);
  if (!varint) {
    fail(varint.error());
    return false;
  }
  value_pos_ += varint->size;
  value = varint->value;
  return true;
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
