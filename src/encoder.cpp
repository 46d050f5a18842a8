#include "encoder.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <xxhash.h>

namespace brelm {

namespace {

// The block starts at 1 KiB, a size the allocator hands out from its
// per-thread cache; a 4 KiB start cost a fifth of the time of encoding a
// small message (3000 five-key messages: about 920 us against 730 us), and
// larger documents (50 and 90 KiB streams) showed no difference. Larger
// blocks double.
constexpr std::size_t kInitialBufferSize = 1024;

// Compared a word at a time: dictionary strings often share long prefixes
// (paths, URLs), and the sort and the front coding both walk them.
std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; shorter - i >= 8; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      const std::uint64_t differ = x ^ y;
      if constexpr (std::endian::native == std::endian::little)
        return i + std::countr_zero(differ) / 8;
      else
        return i + std::countl_zero(differ) / 8;
    }
  }
  while (i < shorter && a[i] == b[i])
    ++i;
  return i;
}

// Bytes as unsigned, a proper prefix before the longer string.
bool bytes_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t prefix = common_prefix(a, b);
  if (prefix == a.size() || prefix == b.size()) return a.size() < b.size();
  return static_cast<unsigned char>(a[prefix]) < static_cast<unsigned char>(b[prefix]);
}

// The first eight bytes as a big-endian number, zero-padded: keys order
// strings by those bytes, so most comparisons never touch the strings.
std::uint64_t sort_key(std::string_view s) noexcept {
  std::uint64_t key = 0;
  std::memcpy(&key, s.data(), std::min<std::size_t>(s.size(), 8));
  if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
  return key;
}

struct Keyed {
  std::uint64_t key;
  std::uint32_t index;
  std::string_view text;
};

std::size_t varint_size(std::uint64_t value) noexcept {
  std::uint8_t scratch[kMaxVarintSize];
  return write_varint(value, scratch);
}

// Index, prefix and suffix lengths as varints, and the suffix: a prefix and
// a suffix are never longer than the string.
std::uint64_t dictionary_entry_bound(std::size_t index, std::size_t length) noexcept {
  return varint_size(index) + 2 * varint_size(length) + length;
}

} // namespace

Encoder::Encoder() : block_(kInitialBufferSize) {}

// ---------------------------------------------------------------------------
// Values. Each primitive appends straight to the block buffer; containers are
// checked before their first byte so a refused top-level container writes
// nothing.

void Encoder::write_float(double d) {
  std::uint8_t *at = block_.extend(9);
  at[0] = wire::kFloat;
  store_le64(at + 1, std::bit_cast<std::uint64_t>(d));
}

std::unexpected<BrelmError> Encoder::refuse_string_length(std::size_t length) const {
  return std::unexpected(BrelmError::memory_limit_exceeded(length, limits_.max_string_length));
}

std::unexpected<BrelmError> Encoder::refuse_decode_memory(std::uint64_t bytes) const {
  return std::unexpected(
      BrelmError::memory_limit_exceeded(decode_memory_ + bytes, limits_.max_memory));
}

Result<void> Encoder::write_str_checked(std::string_view s, std::size_t cost) {
  BRELM_TRY(check_string_length(s.size()));
  if (!dedup_) {
    BRELM_TRY(charge_decode_memory(cost));
    write_string_body(wire::kSubtypeStr, s.data(), s.size());
    return {};
  }
  const std::uint64_t hash = XXH3_64bits(s.data(), s.size());
  if (!strings_.empty()) {
    if (auto index = strings_.find(s, hash, block_)) {
      BRELM_TRY(charge_decode_memory(strings_.cost(*index)));
      write_tagged_varint(wire::kStringRef, *index);
      return {};
    }
  }
  const std::size_t entries = strings_.size() + 1;
  if (entries > limits_.max_items) [[unlikely]]
    return std::unexpected(BrelmError::too_many_items(entries, limits_.max_items));
  // A recorded string is decoded twice: as the dictionary's entry and where
  // the block holds it in full.
  BRELM_TRY(charge_decode_memory(2 * std::uint64_t{cost}));
  write_string_body(wire::kSubtypeStr, s.data(), s.size());
  dictionary_bound_ += dictionary_entry_bound(strings_.size(), s.size());
  strings_.insert(block_.size() - s.size(), s.size(), hash, static_cast<std::uint32_t>(cost));
  return {};
}

Result<void> Encoder::check_container(std::uint64_t count) const {
  if (depth_ >= limits_.max_nesting_depth) [[unlikely]]
    return std::unexpected(BrelmError::nesting_too_deep(depth_, limits_.max_nesting_depth));
  if (count > limits_.max_items) [[unlikely]]
    return std::unexpected(BrelmError::too_many_items(count, limits_.max_items));
  return {};
}

void Encoder::rollback(const Checkpoint &mark) noexcept {
  block_.truncate(mark.block_size);
  strings_.truncate(mark.strings);
  depth_ = mark.depth;
  decode_memory_ = mark.decode_memory;
  dictionary_bound_ = mark.dictionary_bound;
  if (sorted_size_.entries > mark.strings) sorted_size_ = {0, 1, 0};
}

Result<void> Encoder::check_block_sizes() {
  const std::uint64_t limit = limits_.max_block_size;
  if (writes_dictionary()) {
    // The sorted size of the covered entries, with the count's varint
    // brought up to date, plus the bounds of the entries added since.
    const std::uint64_t bound = sorted_size_.payload - varint_size(sorted_size_.entries) +
                                varint_size(strings_.size()) + dictionary_bound_ -
                                sorted_size_.bound;
    if (bound > limit) {
      const std::size_t exact = dictionary_size(sorted_strings());
      sorted_size_ = {strings_.size(), exact, dictionary_bound_};
      if (exact > limit) [[unlikely]]
        return std::unexpected(BrelmError::block_too_large(exact, limit));
    }
  }
  if (block_.size() > limit) [[unlikely]]
    return std::unexpected(BrelmError::block_too_large(block_.size(), limit));
  return {};
}

Result<void> Encoder::write_value(const Value &value) {
  switch (value.kind()) {
  case Kind::Null:
    write_null();
    return {};
  case Kind::Bool:
    write_bool(value.as<bool>());
    return {};
  case Kind::UInt:
    write_uint(value.as<std::uint64_t>());
    return {};
  case Kind::Int:
    write_int(value.as<std::int64_t>());
    return {};
  case Kind::Float:
    write_float(value.as<double>());
    return {};
  case Kind::Str:
    return write_str(value.as<std::string>());
  case Kind::Bytes:
    return write_bytes(value.as<Bytes>());
  case Kind::Array: {
    const auto &elements = value.as<Array>();
    BRELM_TRY(begin_array(elements.size()));
    for (const Value &element : elements)
      BRELM_TRY(write_value(element));
    end_array();
    return {};
  }
  case Kind::Object: {
    const auto &pairs = value.as<Object>();
    BRELM_TRY(begin_object(pairs.size()));
    for (const auto &[key, item] : pairs) {
      write_key(key);
      BRELM_TRY(write_value(item));
    }
    end_object();
    return {};
  }
  }
  return {};
}

Result<void> Encoder::encode_value(const Value &value) {
  RollbackGuard guard(*this);
  BRELM_TRY(write_value(value));
  return guard.commit();
}

// ---------------------------------------------------------------------------
// String map.

std::optional<std::uint32_t> Encoder::StringMap::find(std::string_view s, std::uint64_t hash,
                                                      const ByteBuffer &block) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t held = slots_[slot];
    if (held == 0) return std::nullopt;
    const Entry &e = entries_[held - 1];
    if (e.hash == hash && at(held - 1, block) == s) return held - 1;
  }
}

void Encoder::StringMap::insert(std::size_t offset, std::size_t length, std::uint64_t hash,
                                std::uint32_t cost) {
  entries_.push_back({offset, static_cast<std::uint32_t>(length), cost, hash});
  // Kept at most half full so probes stay short.
  if (entries_.size() * 2 > slots_.size())
    rehash(std::max<std::size_t>(64, slots_.size() * 2));
  else
    place(static_cast<std::uint32_t>(entries_.size() - 1));
}

void Encoder::StringMap::place(std::uint32_t index) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = entries_[index].hash & mask;
  while (slots_[slot] != 0)
    slot = (slot + 1) & mask;
  slots_[slot] = index + 1;
}

void Encoder::StringMap::rehash(std::size_t capacity) {
  slots_.assign(capacity, 0);
  place_all();
}

void Encoder::StringMap::place_all() noexcept {
  for (std::uint32_t i = 0; i < entries_.size(); ++i)
    place(i);
}

// Only a refused value takes entries back, which is rare, so the slots are
// simply rebuilt from what remains.
void Encoder::StringMap::truncate(std::size_t count) noexcept {
  if (count >= entries_.size()) return;
  entries_.resize(count);
  std::ranges::fill(slots_, 0);
  place_all();
}

void Encoder::StringMap::clear() noexcept {
  entries_.clear();
  slots_.clear();
}

// ---------------------------------------------------------------------------
// Stream assembly. The dictionary is sorted by bytes and front-coded so its
// layout never depends on the map's order; the stream is written in one pass
// into memory sized for it, and its trailer hashes that memory in place.

namespace {

std::size_t block_size(std::size_t payload) noexcept {
  return 1 + varint_size(payload) + 1 + wire::kChecksumSize + payload;
}

std::uint8_t *put_block(std::uint8_t *at, std::uint8_t type,
                        std::span<const std::uint8_t> payload) noexcept {
  *at++ = type;
  at += write_varint(payload.size(), at);
  *at++ = static_cast<std::uint8_t>(Compression::None);
  store_le64(at, checksum(payload));
  at += wire::kChecksumSize;
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  return at + payload.size();
}

} // namespace

std::vector<std::uint32_t> Encoder::sorted_strings() const {
  std::vector<Keyed> keyed(strings_.size());
  for (std::uint32_t i = 0; i < keyed.size(); ++i) {
    const std::string_view text = strings_.at(i, block_);
    keyed[i] = {sort_key(text), i, text};
  }
  std::ranges::sort(keyed, [](const Keyed &a, const Keyed &b) {
    if (a.key != b.key) return a.key < b.key;
    return bytes_less(a.text, b.text);
  });
  std::vector<std::uint32_t> sorted(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i)
    sorted[i] = keyed[i].index;
  return sorted;
}

std::size_t Encoder::dictionary_size(const std::vector<std::uint32_t> &sorted) const {
  std::size_t size = varint_size(sorted.size());
  std::string_view previous;
  for (std::uint32_t index : sorted) {
    const std::string_view current = strings_.at(index, block_);
    const std::size_t prefix = common_prefix(previous, current);
    size += varint_size(index) + varint_size(prefix) + varint_size(current.size() - prefix) +
            current.size() - prefix;
    previous = current;
  }
  return size;
}

Encoder::Plan Encoder::plan() const {
  Plan plan{ByteBuffer(), wire::kHeaderSize + wire::kTrailerSize};
  if (writes_dictionary()) {
    const std::vector<std::uint32_t> sorted = sorted_strings();
    // The bound kept for the block limit holds every entry, so the buffer
    // never regrows.
    plan.dictionary = ByteBuffer(dictionary_bound_ + kMaxVarintSize);
    encode_varint_vec(sorted.size(), plan.dictionary);
    std::string_view previous;
    for (std::uint32_t index : sorted) {
      const std::string_view current = strings_.at(index, block_);
      const std::size_t prefix = common_prefix(previous, current);
      encode_varint_vec(index, plan.dictionary);
      encode_varint_vec(prefix, plan.dictionary);
      encode_varint_vec(current.size() - prefix, plan.dictionary);
      plan.dictionary.append(current.data() + prefix, current.size() - prefix);
      previous = current;
    }
    plan.size += block_size(plan.dictionary.size());
  }
  if (!block_.empty()) plan.size += block_size(block_.size());
  return plan;
}

void Encoder::write_stream(const Plan &plan, std::uint8_t *out) const {
  std::uint8_t *at = out;
  std::memcpy(at, wire::kMagic, sizeof wire::kMagic);
  at[sizeof wire::kMagic] = 0;
  at += wire::kHeaderSize;
  if (writes_dictionary()) at = put_block(at, wire::kBlockStringDict, plan.dictionary.view());
  if (!block_.empty()) at = put_block(at, wire::kBlockData, block_.view());
  std::uint8_t hash[wire::kTrailerPayloadSize];
  store_le64(hash, checksum({out, static_cast<std::size_t>(at - out)}));
  at[0] = wire::kBlockTrailer;
  at[1] = wire::kTrailerPayloadSize;
  at[2] = static_cast<std::uint8_t>(Compression::None);
  store_le64(at + 3, checksum(hash));
  std::memcpy(at + 3 + wire::kChecksumSize, hash, sizeof hash);
}

ByteBuffer Encoder::preview() const {
  const Plan layout = plan();
  ByteBuffer out(layout.size);
  write_stream(layout, out.extend(layout.size));
  return out;
}

ByteBuffer Encoder::finish() {
  ByteBuffer out = preview();
  block_ = ByteBuffer();
  strings_.clear();
  depth_ = 0;
  decode_memory_ = 0;
  dictionary_bound_ = 0;
  sorted_size_ = {0, 1, 0};
  return out;
}

} // namespace brelm
