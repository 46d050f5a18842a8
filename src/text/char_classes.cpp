#include "text/char_classes.hpp"

#include "text.hpp"
#include "text/unicode_tables.hpp"

#include <algorithm>
#include <cstddef>

namespace brelm {

namespace {

template <std::size_t N>
constexpr bool in_ranges(const unicode::Range (&table)[N], char32_t c) noexcept {
  // First range starting after `c`; the one before it is the only candidate.
  const unicode::Range *it = std::upper_bound(
      table, table + N, c, [](char32_t v, const unicode::Range &r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

} // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  if (c < 0x80) return text::is_ascii_space(static_cast<unsigned char>(c));
  return in_ranges(unicode::kWhiteSpace, c);
}

bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) return text::is_ascii_identifier_start(static_cast<unsigned char>(c));
  return c >= text::kFirstNonAsciiIdentifier && in_ranges(unicode::kAlphabetic, c);
}

bool is_identifier_char(char32_t c) noexcept {
  if (c < 0x80) return text::is_ascii_identifier_char(static_cast<unsigned char>(c));
  return c >= text::kFirstNonAsciiIdentifier && in_ranges(unicode::kAlphanumeric, c);
}

} // namespace brelm
