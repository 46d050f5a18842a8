// UTF-8 for the whole library: the strict check the binary decoder, the module's string building
// and callers of the text parser rely on, and the lenient decoding the text notation reads
// characters with. Strings are overwhelmingly ASCII, so the check skips eight ASCII bytes per step
// and only walks byte by byte around multi-byte characters.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brelm {

// The length a lead byte announces (2 to 4), or 0 for a byte no well-formed character starts
// with: ASCII is handled before asking, and C0, C1 and F5..FF only start overlong or
// out-of-range forms.
constexpr std::size_t utf8_sequence_length(std::uint8_t lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// What building a string needs to know of its UTF-8 before the first byte is
// decoded: how many code points it holds, and the least of 127, 255, 0xFFFF
// and 0x10FFFF that holds every one of them; 0 when the bytes are not
// well-formed UTF-8. Two plain words, so it travels in two registers.
struct Utf8Shape {
  std::size_t chars;
  char32_t widest;

  bool valid() const noexcept { return widest != 0; }
  bool ascii() const noexcept { return widest < 0x80; }
  // What a string of `size` bytes of this shape occupies once built,
  // counted so that no choice of characters makes decoded text larger than
  // its charge: the UTF-8 length, or the code points times the width of the
  // widest one (1 byte below U+0100, 2 below U+10000, else 4) when that is
  // more. For ASCII it is the length.
  std::size_t cost(std::size_t size) const noexcept {
    if (widest <= 0xFF) return size;
    return std::max(size, chars * (widest <= 0xFFFF ? 2 : 4));
  }
};

// The shape of [bytes, bytes + size) if it is well-formed UTF-8: shortest
// forms only, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
// Measuring rides on the validation, so ASCII words pay nothing for it.
inline Utf8Shape utf8_shape(const std::uint8_t *bytes, std::size_t size) noexcept {
  constexpr Utf8Shape kInvalid{0, 0};
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const std::uint8_t *p = bytes;
  const std::uint8_t *const end = bytes + size;
  // Bytes beyond the first of each multi-byte character, and the largest
  // lead byte seen, which names the widest character.
  std::size_t continuation = 0;
  std::uint8_t widest_lead = 0;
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
    const std::size_t length = utf8_sequence_length(lead);
    if (length == 0) return kInvalid;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
    else if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
    if (static_cast<std::size_t>(end - p) < length) return kInvalid;
    if (p[1] < low || p[1] > high) return kInvalid;
    for (std::size_t i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return kInvalid;
    continuation += length - 1;
    widest_lead = std::max(widest_lead, lead);
    p += length;
  }
  // Leads C2 and C3 stop at U+00FF; E0 to EF at U+FFFF.
  const char32_t widest = widest_lead == 0     ? 0x7F
                          : widest_lead < 0xC4 ? 0xFF
                          : widest_lead < 0xF0 ? 0xFFFF
                                               : 0x10FFFF;
  return {size - continuation, widest};
}

inline constexpr std::size_t kNotUtf8 = SIZE_MAX;

// The cost (see `Utf8Shape::cost`) of [bytes, bytes + size), or kNotUtf8
// unless it is well-formed UTF-8.
inline std::size_t utf8_cost(const std::uint8_t *bytes, std::size_t size) noexcept {
  const Utf8Shape shape = utf8_shape(bytes, size);
  return shape.valid() ? shape.cost(size) : kNotUtf8;
}

// True when [bytes, bytes + size) is well-formed UTF-8 (see `utf8_cost`).
inline bool valid_utf8(const std::uint8_t *bytes, std::size_t size) noexcept {
  return utf8_cost(bytes, size) != kNotUtf8;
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

inline std::size_t utf8_cost(std::string_view text) noexcept {
  return utf8_cost(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

inline bool valid_utf8(std::string_view text) noexcept {
  return valid_utf8(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// One character and the bytes it spans.
struct DecodedChar {
  char32_t cp;
  std::uint32_t len;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character starting at `pos` (< s.size()). The input is meant to be valid UTF-8;
// anything else decodes as U+FFFD spanning one byte, so no read ever passes the end, every byte is
// consumed exactly once and an ASCII byte is never swallowed by the character before it.
inline DecodedChar decode_utf8_at(std::string_view s, std::size_t pos) noexcept {
  const auto lead = static_cast<std::uint8_t>(s[pos]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t len = utf8_sequence_length(lead);
  if (len == 0 || s.size() - pos < len) return {kReplacementChar, 1};
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::uint32_t>(len)};
}

// The UTF-8 form of `cp` (at most U+10FFFF).
inline std::string utf8_encode(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

} // namespace brelm
