#include "encoder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <xxhash.h>

namespace brelm {

std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept {
  return XXH64(bytes.data(), bytes.size(), 0);
}

namespace {

// The block starts at 4 KiB: small streams never regrow, large ones double.
constexpr std::size_t kInitialBufferSize = 4096;

void put_u64_le(std::uint8_t *at, std::uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(at, &value, sizeof value);
}

// The first eight bytes of `s`, zero-padded, as a number that orders like
// the bytes: a padded zero can only tie with a real one, never pass it.
std::uint64_t leading_bytes(std::string_view s) noexcept {
  std::uint8_t bytes[8] = {};
  std::memcpy(bytes, s.data(), s.size() < 8 ? s.size() : 8);
  std::uint64_t value;
  std::memcpy(&value, bytes, 8);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

// Neighbours in sorted order often share long prefixes (URLs, paths), so
// they are compared eight bytes at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t limit = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      const std::uint64_t differ = x ^ y;
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
      else
        return i + static_cast<std::size_t>(std::countl_zero(differ)) / 8;
    }
  }
  while (i < limit && a[i] == b[i])
    ++i;
  return i;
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
  put_u64_le(at + 1, std::bit_cast<std::uint64_t>(d));
}

void Encoder::write_str_dedup(std::string_view s) {
  const std::uint64_t hash = XXH3_64bits(s.data(), s.size());
  if (!strings_.empty()) {
    if (auto index = strings_.find(s, hash, block_)) {
      write_tagged_varint(wire::kStringRef, *index);
      return;
    }
  }
  write_string_body(wire::kSubtypeStr, s.data(), s.size());
  strings_.insert(block_.size() - s.size(), s.size(), hash);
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
    write_str(value.as<std::string>());
    return {};
  case Kind::Bytes:
    write_bytes(value.as<Bytes>());
    return {};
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
  auto written = write_value(value);
  if (written) [[likely]]
    guard.commit();
  return written;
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

void Encoder::StringMap::insert(std::size_t offset, std::size_t length, std::uint64_t hash) {
  entries_.push_back({offset, length, hash});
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

std::size_t varint_size(std::uint64_t value) noexcept {
  std::uint8_t scratch[kMaxVarintSize];
  return write_varint(value, scratch);
}

std::size_t block_size(std::size_t payload) noexcept {
  return 1 + varint_size(payload) + 1 + 8 + payload;
}

std::uint8_t *put_block(std::uint8_t *at, std::uint8_t type,
                        std::span<const std::uint8_t> payload) noexcept {
  *at++ = type;
  at += write_varint(payload.size(), at);
  *at++ = static_cast<std::uint8_t>(Compression::None);
  put_u64_le(at, checksum(payload));
  at += 8;
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  return at + payload.size();
}

} // namespace

Encoder::Plan Encoder::plan() const {
  Plan plan{ByteBuffer(), wire::kHeaderSize + wire::kTrailerSize};
  if (writes_dictionary()) {
    // Most strings differ within their first eight bytes, so those, as one
    // big-endian number padded with zeros, settle most comparisons without
    // a call; equal numbers fall back to the strings themselves.
    struct Sortable {
      std::uint64_t head;
      std::uint32_t index;
    };
    std::vector<Sortable> sorted(strings_.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i)
      sorted[i] = {leading_bytes(strings_.at(i, block_)), i};
    std::ranges::sort(sorted, [&](const Sortable &a, const Sortable &b) {
      if (a.head != b.head) return a.head < b.head;
      // string_view compares bytes as unsigned char, shorter prefix first.
      return strings_.at(a.index, block_) < strings_.at(b.index, block_);
    });
    plan.dictionary = ByteBuffer(16 * sorted.size() + kMaxVarintSize);
    encode_varint_vec(sorted.size(), plan.dictionary);
    std::string_view previous;
    for (const Sortable &entry : sorted) {
      const std::uint32_t index = entry.index;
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
  at[sizeof wire::kMagic] = reserved_header_byte_;
  at += wire::kHeaderSize;
  if (writes_dictionary()) at = put_block(at, wire::kBlockStringDict, plan.dictionary.view());
  if (!block_.empty()) at = put_block(at, wire::kBlockData, block_.view());
  std::uint8_t hash[8];
  put_u64_le(hash, checksum({out, static_cast<std::size_t>(at - out)}));
  at[0] = wire::kBlockTrailer;
  at[1] = 8;
  at[2] = static_cast<std::uint8_t>(Compression::None);
  put_u64_le(at + 3, checksum(hash));
  std::memcpy(at + 11, hash, sizeof hash);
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
  return out;
}

} // namespace brelm
