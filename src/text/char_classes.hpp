// The character classes of the text notation. The ASCII tests are inline
// because writer and parser ask them for nearly every byte; the Unicode ones
// (declared in text.hpp) search the generated tables beside this file.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brelm::text {

constexpr bool is_ascii_letter(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_digit(unsigned char c) noexcept {
  return c >= '0' && c <= '9';
}

constexpr bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_ascii_identifier_start(unsigned char c) noexcept {
  return is_ascii_letter(c) || c == '_';
}

constexpr bool is_ascii_identifier_char(unsigned char c) noexcept {
  return is_ascii_identifier_start(c) || is_digit(c);
}

#if defined(__SSE2__)
// All ones in each of sixteen bytes that is an ASCII identifier character.
// Signed comparisons leave out every byte from 0x80, and setting 0x20 turns
// an ASCII capital into its small letter and no other byte into one.
inline __m128i identifier_bytes(__m128i bytes) noexcept {
  const auto between = [](__m128i v, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  const __m128i letter = between(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 'z');
  const __m128i digit = between(bytes, '0', '9');
  const __m128i underscore = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_'));
  return _mm_or_si128(_mm_or_si128(letter, digit), underscore);
}
#endif

// Below U+00AA only ASCII can qualify; the notation deliberately leaves
// U+0080..U+00A9 out even where a future Unicode version might add them.
inline constexpr char32_t kFirstNonAsciiIdentifier = 0xAA;

// Whether one or more fixed-width code units, each a code point,
// spell an identifier: one call for a whole key, in which the tests of each
// character are inlined, rather than a call a character.
template <class Unit> bool is_identifier_units(const Unit *units, std::size_t n) noexcept;
extern template bool is_identifier_units(const std::uint8_t *, std::size_t) noexcept;
extern template bool is_identifier_units(const std::uint16_t *, std::size_t) noexcept;
extern template bool is_identifier_units(const std::uint32_t *, std::size_t) noexcept;

} // namespace brelm::text
