// Hand-built binary streams for decoder tests. Every byte is placed on
// purpose, so a test can put a fault in exactly one field and name the offset
// it expects.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>
#include <xxhash.h>

namespace brelm::test {

inline std::uint64_t xxh64(std::span<const std::uint8_t> bytes) {
  return XXH64(bytes.data(), bytes.size(), 0);
}

// Payload bytes: raw bytes, varints and encoded values in the order given.
class Wire {
public:
  Wire() = default;
  Wire(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

  Wire &raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  Wire &raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Wire &text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Wire &repeat(std::uint8_t byte, std::size_t count) {
    bytes_.insert(bytes_.end(), count, byte);
    return *this;
  }
  Wire &varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<std::uint8_t>(value) | 0x80);
      value >>= 7;
    }
    bytes_.push_back(static_cast<std::uint8_t>(value));
    return *this;
  }
  Wire &le64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
      bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  // A full string value: tag, sub-type 0, length, bytes.
  Wire &str(std::string_view s) {
    raw({0x05, 0x00}).varint(s.size());
    return text(s);
  }
  Wire &ref(std::uint64_t index) {
    raw({0x0A});
    return varint(index);
  }
  Wire &f64(double d) {
    raw({0x04});
    return le64(std::bit_cast<std::uint64_t>(d));
  }
  // One front-coded dictionary entry; the count is written by the caller.
  Wire &entry(std::uint64_t index, std::uint64_t prefix, std::string_view suffix) {
    varint(index).varint(prefix).varint(suffix.size());
    return text(suffix);
  }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t> &bytes() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
};

// A whole stream: header, framed blocks, trailer, or any raw bytes between.
class Stream {
public:
  // The payload of a small block (length below 128) starts this far after
  // the block's first byte: type, one-byte length, compression, checksum.
  static constexpr std::size_t kSmallFrame = 11;

  // Spares large streams the copies of repeated growth.
  Stream &reserve(std::size_t capacity) {
    bytes_.reserve(capacity);
    return *this;
  }
  Stream &header(std::uint8_t reserved = 0) {
    bytes_.insert(bytes_.end(), {'B', 'R', 'E', 'L', 'M', 'v', '1', reserved});
    return *this;
  }
  Stream &block(std::uint8_t type, const Wire &payload, std::uint8_t compression = 0) {
    return block_with_checksum(type, payload, xxh64(payload), compression);
  }
  Stream &block_with_checksum(std::uint8_t type, const Wire &payload, std::uint64_t checksum,
                              std::uint8_t compression = 0) {
    Wire frame{type};
    frame.varint(payload.size()).raw({compression}).le64(checksum);
    return raw(frame).raw(payload);
  }
  // The trailer over everything so far, or one claiming `whole` as that hash.
  Stream &trailer() { return trailer(xxh64(bytes_)); }
  Stream &trailer(std::uint64_t whole) {
    Wire payload;
    payload.le64(whole);
    Wire frame{0xFF, 0x08, 0x00};
    frame.le64(xxh64(payload)).raw(payload);
    return raw(frame);
  }
  Stream &raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t> &bytes() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }
  operator const std::vector<std::uint8_t> &() const { return bytes_; }
  // A copy with one byte replaced.
  std::vector<std::uint8_t> with(std::size_t offset, std::uint8_t byte) const {
    auto copy = bytes_;
    copy.at(offset) = byte;
    return copy;
  }
  std::vector<std::uint8_t> cut(std::size_t length) const {
    return {bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(length)};
  }

private:
  std::vector<std::uint8_t> bytes_;
};

} // namespace brelm::test
