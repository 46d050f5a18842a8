/*
 * Reads byte by byte the varints that the header's inline path passes on, including cut and
 * missing ones.
 */
#include "varint.hpp"

namespace brelm {

Result<Varint> decode_long_varint(std::span<const std::uint8_t> bytes, std::size_t position) {
  const std::size_t size = bytes.size();
  if (position >= size) [[unlikely]]
    return std::unexpected(BrelmError::unexpected_eof(position));
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < kMaxVarintSize - 1; ++i) {
    // Since position is below size here, the subtraction cannot wrap.
    if (i >= size - position) [[unlikely]]
      return std::unexpected(BrelmError::unexpected_eof(size));
    const std::uint8_t byte = bytes[position + i];
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    // For example 0x80 0x80 0x01 gives 1 << 14 = 16384, size 3.
    if ((byte & 0x80) == 0) return Varint{value, i + 1};
  }
  if (i >= size - position) [[unlikely]]
    return std::unexpected(BrelmError::unexpected_eof(size));
  // Nine groups hold 63 bits; the tenth byte may only supply bit 63.
  const std::uint8_t last = bytes[position + i];
  // This also refuses a tenth byte with its continuation bit set.
  if (last > 1) [[unlikely]]
    return std::unexpected(BrelmError::varint_overflow());
  return Varint{value | (std::uint64_t{last} << 63), kMaxVarintSize};
}

} // namespace brelm
