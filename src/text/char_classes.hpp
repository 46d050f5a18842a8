// The character classes of the text notation. The ASCII tests are inline
// because writer and parser ask them for nearly every byte; the Unicode ones
// (declared in text.hpp) search the generated tables beside this file.
#pragma once

#include <cstdint>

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

// Below U+00AA only ASCII can qualify; the notation deliberately leaves
// U+0080..U+00A9 out even where a future Unicode version might add them.
inline constexpr char32_t kFirstNonAsciiIdentifier = 0xAA;

} // namespace brelm::text
