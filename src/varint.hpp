// Unsigned LEB128 of at most 10 bytes, and the zigzag mapping for signed
// integers. Shared by the encoder and the decoder.
#pragma once

#include "byte_buffer.hpp"
#include "error.hpp"

#include <bit>
#include <cstdint>
#include <span>

namespace brelm {

inline constexpr std::size_t kMaxVarintSize = 10;

// Writes the shortest varint of `value` to `out`, which must have room for
// kMaxVarintSize bytes; returns the number of bytes written (1 to 10).
inline std::size_t write_varint(std::uint64_t value, std::uint8_t *out) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value) | 0x80;
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Appends the shortest varint of `value` to `buffer`. Cannot fail (beyond
// allocation).
inline void encode_varint_vec(std::uint64_t value, ByteBuffer &buffer) {
  std::uint8_t scratch[kMaxVarintSize];
  buffer.append(scratch, write_varint(value, scratch));
}

struct Varint {
  std::uint64_t value;
  std::size_t size;
};

// The seven-bit groups of the eight bytes of `word`, a little-endian load,
// packed into its low 56 bits: neighbouring groups are joined in pairs, then
// the pairs, then the halves, without a loop.
inline std::uint64_t packed_groups(std::uint64_t word) noexcept {
  word &= 0x7F7F'7F7F'7F7F'7F7Fu;
  word = (word & 0x007F'007F'007F'007Fu) | (word & 0x7F00'7F00'7F00'7F00u) >> 1;
  word = (word & 0x0000'3FFF'0000'3FFFu) | (word & 0x3FFF'0000'3FFF'0000u) >> 2;
  return (word & 0x0000'0000'0FFF'FFFFu) | (word & 0x0FFF'FFFF'0000'0000u) >> 4;
}

// The varint at the start of `word`, a little-endian load of eight bytes,
// or size 0 when all eight continue. Its end is the first byte without the
// continuation bit, found from all eight at once; the bytes behind it are
// masked off.
inline Varint varint_in_word(std::uint64_t word) noexcept {
  const std::uint64_t ends = ~word & 0x8080'8080'8080'8080u;
  if (ends == 0) return {0, 0};
  const std::uint64_t before_end = (ends - 1) & ~ends;
  return {packed_groups(word & before_end),
          static_cast<std::size_t>(std::countr_zero(ends) / 8 + 1)};
}

// `decode_varint` for a varint longer than one byte, or for no byte at all.
Result<Varint> decode_long_varint(std::span<const std::uint8_t> bytes, std::size_t position);

// Reads one varint at `position` within `bytes`. Errors: VarintOverflow when a
// tenth byte is above 1; UnexpectedEof at `position` when no byte is there,
// else at bytes.size() when the range ends inside the varint. Over-long forms
// are accepted. Offsets count within `bytes`. Most lengths and counts take
// one byte, and the indices of a dictionary past 128 entries mostly two:
// those are read here without a call.
[[gnu::always_inline]] inline Result<Varint> decode_varint(std::span<const std::uint8_t> bytes,
                                                           std::size_t position) {
  if (position < bytes.size() && bytes[position] < 0x80) [[likely]]
    return Varint{bytes[position], 1};
  if (position + 1 < bytes.size() && bytes[position] >= 0x80 && bytes[position + 1] < 0x80)
    return Varint{(bytes[position] & 0x7Fu) | std::uint64_t{bytes[position + 1]} << 7, 2};
  return decode_long_varint(bytes, position);
}

inline std::uint64_t zigzag_encode(std::int64_t n) noexcept {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::int64_t zigzag_decode(std::uint64_t n) noexcept {
  return static_cast<std::int64_t>((n >> 1) ^ (0 - (n & 1)));
}

} // namespace brelm
