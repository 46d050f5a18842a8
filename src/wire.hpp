// The binary format in one place: the header, block frames and their types,
// compression codes, value tags, the checksum and the little-endian numbers.
// The encoder and the decoder both build on this and never on each other.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// The library's own implementation, compiled in with the code that takes a
// checksum: most blocks are small, and a call into the shared library cost
// more than hashing them. Where the length is known, as that of the eight
// bytes the encoder's trailer hashes, they hash in straight code, without
// the loops over a length.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace brelm {

// Compression codes of a block frame. Only None is ever written; the others
// are recognised and refused, since no codec is built in.
enum class Compression : std::uint8_t { None = 0, Zstd = 1, Snappy = 2, Lz4 = 3 };

namespace wire {

// File header: the magic, then one reserved byte written as 0 and never
// examined.
inline constexpr char kMagic[7] = {'B', 'R', 'E', 'L', 'M', 'v', '1'};
inline constexpr std::size_t kHeaderSize = 8;

// Block frame: type byte, varint payload length, compression byte, XXH64 of
// the payload, payload.
inline constexpr std::size_t kChecksumSize = 8;
inline constexpr std::uint8_t kBlockData = 0x01;
// Framed and verified, never interpreted.
inline constexpr std::uint8_t kBlockReservedFirst = 0x02, kBlockReservedSecond = 0x03;
inline constexpr std::uint8_t kBlockStringDict = 0x04;
inline constexpr std::uint8_t kBlockTrailer = 0xFF;

inline constexpr bool is_framed_block(std::uint8_t type) noexcept {
  return type >= kBlockData && type <= kBlockStringDict;
}
inline constexpr bool is_known_compression(std::uint8_t code) noexcept {
  return code <= static_cast<std::uint8_t>(Compression::Lz4);
}

// Trailer: type, payload length 8, compression none, the checksum of its
// payload, and the payload: the checksum of every byte before the trailer.
inline constexpr std::uint8_t kTrailerPayloadSize = 8;
inline constexpr std::size_t kTrailerSize = 3 + kChecksumSize + kTrailerPayloadSize;

// Value tags; only the low four bits name the wire type.
inline constexpr std::uint8_t kNull = 0x00, kBool = 0x01, kUInt = 0x02, kInt = 0x03, kFloat = 0x04,
                              kString = 0x05, kObjectStart = 0x06, kObjectEnd = 0x07,
                              kArrayStart = 0x08, kArrayEnd = 0x09, kStringRef = 0x0A;
inline constexpr std::uint8_t kWireTypeMask = 0x0F;
// Sub-types of a string value; the decoder reads any non-zero one as bytes.
inline constexpr std::uint8_t kSubtypeStr = 0x00, kSubtypeBytes = 0x01;

} // namespace wire

// XXH64 with seed 0, the only checksum of the format.
inline std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept {
  return XXH64(bytes.data(), bytes.size(), 0);
}

// Every fixed-width number of the format is little-endian.
inline std::uint64_t load_le64(const std::uint8_t *at) noexcept {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}
inline void store_le64(std::uint8_t *at, std::uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(at, &value, sizeof value);
}

} // namespace brelm
