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

// Buffers start at 4 KiB: small streams never regrow, large ones double.
constexpr std::size_t kInitialBufferSize = 4096;

void put_u64_le(std::uint8_t *at, std::uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(at, &value, sizeof value);
}

void write_block(ByteBuffer &out, std::uint8_t type, std::span<const std::uint8_t> payload) {
  out.push(type);
  encode_varint_vec(payload.size(), out);
  std::uint8_t *at = out.extend(1 + 8);
  at[0] = static_cast<std::uint8_t>(Compression::None);
  put_u64_le(at + 1, checksum(payload));
  out.append(payload);
}

std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

} // namespace

Encoder::Encoder() : output_(kInitialBufferSize), block_(kInitialBufferSize) {}

// ---------------------------------------------------------------------------
// Values. Each primitive appends straight to the block buffer; containers are
// checked before their first byte so a refused top-level container writes
// nothing.

void Encoder::write_float(double d) {
  std::uint8_t *at = block_.extend(9);
  at[0] = wire::kFloat;
  put_u64_le(at + 1, std::bit_cast<std::uint64_t>(d));
}

void Encoder::write_string_body(std::uint8_t subtype, const void *bytes, std::size_t size) {
  std::uint8_t *at = block_.extend(2 + kMaxVarintSize);
  at[0] = wire::kString;
  at[1] = subtype;
  block_.truncate(block_.size() - kMaxVarintSize + write_varint(size, at + 2));
  block_.append(bytes, size);
}

void Encoder::write_str(std::string_view s) {
  if (dedup_) {
    if (!strings_.empty()) {
      if (auto found = strings_.find(s); found != strings_.end()) {
        write_tagged_varint(wire::kStringRef, found->second);
        return;
      }
    }
    auto index = static_cast<std::uint32_t>(strings_.size());
    auto [slot, inserted] = strings_.emplace(std::string(s), index);
    string_order_.push_back(slot->first);
  }
  write_string_body(wire::kSubtypeStr, s.data(), s.size());
}

void Encoder::write_key(std::string_view key) {
  encode_varint_vec(key.size(), block_);
  block_.append(key.data(), key.size());
}

Result<void> Encoder::check_container(std::uint64_t count) const {
  if (depth_ >= limits_.max_nesting_depth) [[unlikely]]
    return std::unexpected(BrelmError::nesting_too_deep(depth_, limits_.max_nesting_depth));
  if (count > limits_.max_items) [[unlikely]]
    return std::unexpected(BrelmError::too_many_items(count, limits_.max_items));
  return {};
}

Result<void> Encoder::begin_array(std::uint64_t count) {
  BRELM_TRY(check_container(count));
  write_tagged_varint(wire::kArrayStart, count);
  ++depth_;
  return {};
}

Result<void> Encoder::begin_object(std::uint64_t count) {
  BRELM_TRY(check_container(count));
  write_tagged_varint(wire::kObjectStart, count);
  ++depth_;
  return {};
}

void Encoder::rollback(const Checkpoint &mark) {
  block_.truncate(mark.block_size);
  while (string_order_.size() > mark.strings) {
    strings_.erase(strings_.find(string_order_.back()));
    string_order_.pop_back();
  }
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
  const Checkpoint mark = checkpoint();
  auto written = write_value(value);
  if (!written) [[unlikely]]
    rollback(mark);
  return written;
}

// ---------------------------------------------------------------------------
// Stream assembly. The dictionary is sorted by bytes and front-coded so its
// layout never depends on the hash map's order.

void Encoder::write_header(ByteBuffer &out) const {
  out.append(wire::kMagic, sizeof wire::kMagic);
  out.push(reserved_header_byte_);
}

void Encoder::write_blocks(ByteBuffer &out) const {
  if (dedup_ && !string_order_.empty()) {
    std::vector<std::uint32_t> sorted(string_order_.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i)
      sorted[i] = i;
    std::ranges::sort(sorted, [&](std::uint32_t a, std::uint32_t b) {
      // string_view compares bytes as unsigned char, shorter prefix first.
      return string_order_[a] < string_order_[b];
    });
    ByteBuffer payload(16 * sorted.size() + kMaxVarintSize);
    encode_varint_vec(sorted.size(), payload);
    std::string_view previous;
    for (std::uint32_t index : sorted) {
      std::string_view current = string_order_[index];
      std::size_t prefix = common_prefix(previous, current);
      encode_varint_vec(index, payload);
      encode_varint_vec(prefix, payload);
      encode_varint_vec(current.size() - prefix, payload);
      payload.append(current.data() + prefix, current.size() - prefix);
      previous = current;
    }
    write_block(out, wire::kBlockStringDict, payload.view());
  }
  write_block(out, wire::kBlockData, block_.view());
}

void Encoder::write_trailer(ByteBuffer &out) {
  std::uint8_t hash[8];
  put_u64_le(hash, checksum(out.view()));
  std::uint8_t *at = out.extend(wire::kTrailerSize);
  at[0] = wire::kBlockTrailer;
  at[1] = 8;
  at[2] = static_cast<std::uint8_t>(Compression::None);
  put_u64_le(at + 3, checksum(hash));
  std::memcpy(at + 11, hash, sizeof hash);
}

void Encoder::flush_block() {
  if (block_.empty()) return;
  if (!header_written_) {
    write_header(output_);
    header_written_ = true;
  }
  write_blocks(output_);
  block_.clear();
  strings_.clear();
  string_order_.clear();
}

ByteBuffer Encoder::finish() {
  flush_block();
  if (!header_written_) {
    write_header(output_);
    header_written_ = true;
  }
  write_trailer(output_);
  strings_ = {};
  string_order_ = {};
  block_ = ByteBuffer();
  return std::move(output_);
}

ByteBuffer Encoder::preview() const {
  ByteBuffer out(output_.size() + block_.size() + 64);
  out.append(output_.view());
  if (!header_written_) write_header(out);
  if (!block_.empty()) write_blocks(out);
  write_trailer(out);
  return out;
}

} // namespace brelm
