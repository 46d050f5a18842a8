// UTF-8 checks for the binary decoder, the module's string building (and for callers that must
// check text before handing it to the text parser). Strings are overwhelmingly ASCII, so the check
// skips eight ASCII bytes per step and only walks byte by byte around multi-byte characters.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brelm {

// True when [bytes, bytes + size) is well-formed UTF-8: shortest forms only,
// no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
inline bool valid_utf8(const std::uint8_t *bytes, std::size_t size) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::uint8_t *p = bytes;
  const std::uint8_t *const end = bytes + size;
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t high = word & kHighBits;
      if (high == 0) {
        p += 8;
        continue;
      }
      // Jump straight to the first non-ASCII byte of the word.
      if constexpr (std::endian::native == std::endian::little)
        p += std::countr_zero(high) / 8;
      else
        p += std::countl_zero(high) / 8;
    }
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The second byte's range depends on the lead: it is what excludes
    // overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        low = 0xA0;
      else if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        low = 0x90;
      else if (lead == 0xF4)
        high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += length;
  }
  return true;
}

// True when every byte is below 0x80: such text is its own code points.
inline bool is_ascii(std::string_view text) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char *p = text.data();
  std::size_t n = text.size();
  std::uint64_t seen = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    seen |= word;
  }
  for (; n > 0; ++p, --n)
    seen |= static_cast<unsigned char>(*p);
  return (seen & kHighBits) == 0;
}

inline bool valid_utf8(std::string_view text) noexcept {
  return valid_utf8(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

} // namespace brelm
