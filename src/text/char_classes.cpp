/*
 * Decides whether a code point is white space, may start an identifier or may continue one. ASCII
 * is settled by the inline tests; above it, white space is looked up by binary search in its range
 * table, while the identifier classes read a bitmap up to U+FFFF and search only beyond that.
 * Bitmaps and searches draw on the same tables, whose ranges must be ascending and disjoint for
 * the two routes to agree.
 */
#include "text/char_classes.hpp"

#include "text.hpp"
#include "text/unicode_tables.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace brelm {

namespace {

template <std::size_t N>
constexpr bool in_ranges(const unicode::Range (&table)[N], char32_t c) noexcept {
  // First range starting after `c`; the one before it is the only candidate.
  const unicode::Range *it = std::upper_bound(
      table, table + N, c, [](char32_t v, const unicode::Range &r) { return v < r.first; });
  // When `it == table`, `c` lies before the first range and there is no `it - 1` to read.
  return it != table && c <= (it - 1)->last;
}

// Membership of every code point of the Basic Multilingual Plane, one bit
// each, built from a table at compile time: nearly all text is there, and a
// bit test costs less than the search.
constexpr std::size_t kBmpWords = 0x10000 / 64;

template <std::size_t N>
constexpr std::array<std::uint64_t, kBmpWords> bmp_bits(const unicode::Range (&table)[N]) {
  std::array<std::uint64_t, kBmpWords> bits{};
  for (const unicode::Range &range : table) {
    // Ascending order lets the first range past U+FFFF end the walk; one straddling that limit is
    // clipped instead.
    if (range.first > 0xFFFF) break;
    const std::uint32_t last = std::min<std::uint32_t>(range.last, 0xFFFF);
    // Each pass fills one word's share of the range, then jumps to the next multiple of 64:
    // U+00F8..U+0101 sets bits 56 to 63 of word 3, then bits 0 and 1 of word 4.
    for (std::uint32_t c = range.first; c <= last; c = (c / 64 + 1) * 64) {
      const std::uint32_t top = std::min(last, c | 63);
      // Bit 63 needs its own case because shifting a 64-bit value by 64 is undefined.
      const std::uint64_t upto =
          top % 64 == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (top % 64 + 1)) - 1;
      bits[c / 64] |= upto & ~((std::uint64_t{1} << (c % 64)) - 1);
    }
  }
  return bits;
}

constexpr auto kAlphabeticBmp = bmp_bits(unicode::kAlphabetic);
constexpr auto kAlphanumericBmp = bmp_bits(unicode::kAlphanumeric);

template <std::size_t N>
bool in_class(const unicode::Range (&table)[N], const std::array<std::uint64_t, kBmpWords> &bmp,
              char32_t c) noexcept {
  if (c <= 0xFFFF) return (bmp[c / 64] >> (c % 64) & 1) != 0;
  return in_ranges(table, c);
}

} // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  if (c < 0x80) return text::is_ascii_space(static_cast<unsigned char>(c));
  return in_ranges(unicode::kWhiteSpace, c);
}

bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) return text::is_ascii_identifier_start(static_cast<unsigned char>(c));
  return c >= text::kFirstNonAsciiIdentifier && in_class(unicode::kAlphabetic, kAlphabeticBmp, c);
}

bool is_identifier_char(char32_t c) noexcept {
  if (c < 0x80) return text::is_ascii_identifier_char(static_cast<unsigned char>(c));
  return c >= text::kFirstNonAsciiIdentifier &&
         in_class(unicode::kAlphanumeric, kAlphanumericBmp, c);
}

namespace text {

template <class Unit> bool is_identifier_units(const Unit *units, std::size_t n) noexcept {
  // Reads the first unit unconditionally, so `n` must be at least 1.
  if (!is_identifier_start(units[0])) return false;
  for (std::size_t i = 1; i < n; ++i)
    if (!is_identifier_char(units[i])) return false;
  return true;
}

// The template body is visible only here, so another unit type needs its own instantiation beside
// these.
template bool is_identifier_units(const std::uint8_t *, std::size_t) noexcept;
template bool is_identifier_units(const std::uint16_t *, std::size_t) noexcept;
template bool is_identifier_units(const std::uint32_t *, std::size_t) noexcept;

} // namespace text

} // namespace brelm
