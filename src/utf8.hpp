// UTF-8 for the whole library: the strict check the binary decoder, the module's string building
// and callers of the text parser rely on, and the lenient decoding the text notation reads
// characters with. Strings are overwhelmingly ASCII, so the check skips eight ASCII bytes per step;
// text of characters of up to three bytes is settled sixteen bytes at a time, and only words that
// hold four-byte characters or faults are walked byte by byte.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace detail {

// The strict check as a state machine that takes one byte per step without
// a branch, so text that mixes scripts, spaces and character lengths costs
// no mispredictions. Each byte's row holds, for every state, the state that
// byte leads to, six bits apiece at the state's own offset: a step is one
// shift. The states name what the next byte may be; the second byte's range
// after E0, ED, F0 and F4 is what excludes overlong forms, surrogates and
// values past U+10FFFF.
enum Utf8State : std::uint8_t {
  kUtf8Between = 0,
  kUtf8Need1 = 6,
  kUtf8Need2 = 12,
  kUtf8Need3 = 18,
  kUtf8AfterE0 = 24,
  kUtf8AfterED = 30,
  kUtf8AfterF0 = 36,
  kUtf8AfterF4 = 42,
  kUtf8Rejected = 48,
};

constexpr std::uint64_t utf8_row(std::uint8_t b) noexcept {
  const auto go = [](Utf8State from, Utf8State to) { return std::uint64_t{to} << from; };
  const auto if_in = [b](std::uint8_t low, std::uint8_t high, Utf8State to) {
    return b >= low && b <= high ? to : kUtf8Rejected;
  };
  Utf8State first = kUtf8Rejected;
  if (b < 0x80)
    first = kUtf8Between;
  else if (utf8_sequence_length(b) == 2)
    first = kUtf8Need1;
  else if (b == 0xE0)
    first = kUtf8AfterE0;
  else if (b == 0xED)
    first = kUtf8AfterED;
  else if (utf8_sequence_length(b) == 3)
    first = kUtf8Need2;
  else if (b == 0xF0)
    first = kUtf8AfterF0;
  else if (b == 0xF4)
    first = kUtf8AfterF4;
  else if (utf8_sequence_length(b) == 4)
    first = kUtf8Need3;
  return go(kUtf8Between, first) | go(kUtf8Need1, if_in(0x80, 0xBF, kUtf8Between)) |
         go(kUtf8Need2, if_in(0x80, 0xBF, kUtf8Need1)) |
         go(kUtf8Need3, if_in(0x80, 0xBF, kUtf8Need2)) |
         go(kUtf8AfterE0, if_in(0xA0, 0xBF, kUtf8Need1)) |
         go(kUtf8AfterED, if_in(0x80, 0x9F, kUtf8Need1)) |
         go(kUtf8AfterF0, if_in(0x90, 0xBF, kUtf8Need2)) |
         go(kUtf8AfterF4, if_in(0x80, 0x8F, kUtf8Need2)) | go(kUtf8Rejected, kUtf8Rejected);
}

inline constexpr auto kUtf8Rows = [] {
  std::array<std::uint64_t, 256> rows{};
  for (std::size_t b = 0; b < rows.size(); ++b)
    rows[b] = utf8_row(static_cast<std::uint8_t>(b));
  return rows;
}();

// Leads C2 and C3 stop at U+00FF; E0 to EF at U+FFFF. In well-formed text
// the largest byte is the largest lead, which names the widest character.
constexpr char32_t widest_of_largest_byte(std::uint8_t largest) noexcept {
  return largest < 0x80 ? 0x7F : largest < 0xC4 ? 0xFF : largest < 0xF0 ? 0xFFFF : 0x10FFFF;
}

// Only the low six bits of `state` count, and a 64-bit shift takes only
// those, so the mask costs nothing.
constexpr std::uint64_t utf8_step(std::uint64_t state, std::uint8_t b) noexcept {
  return kUtf8Rows[b] >> (state & 63);
}

#if defined(__SSE2__)
// How a block of sixteen bytes starts in each state of the walk, six bits at
// the state's own offset as in the rows above: the continuation bytes it
// must begin with (bits 0 and 1), whether the first of them keeps to A0..BF
// after E0 (bit 2) or to 80..9F after ED (bit 3), and bit 4 for the states
// inside a four-byte character and a rejection, which are left to the walk.
inline constexpr std::uint64_t kBlockEntries = [] {
  const auto at = [](Utf8State state, std::uint64_t entry) { return entry << state; };
  return at(kUtf8Between, 0) | at(kUtf8Need1, 1) | at(kUtf8Need2, 3) | at(kUtf8Need3, 16) |
         at(kUtf8AfterE0, 3 | 4) | at(kUtf8AfterED, 3 | 8) | at(kUtf8AfterF0, 16) |
         at(kUtf8AfterF4, 16) | at(kUtf8Rejected, 16);
}();

// The state a settled block leaves, indexed by what its last lanes hold: bit
// 0 a character one byte short, bit 1 a three-byte lead in the last lane,
// bits 2 and 3 that lead being E0 or ED.
inline constexpr auto kBlockExits = [] {
  std::array<std::uint8_t, 16> exits{};
  for (std::size_t i = 0; i < exits.size(); ++i) {
    Utf8State exit = (i & 1) != 0 ? kUtf8Need1 : kUtf8Between;
    if ((i & 2) != 0) exit = (i & 4) != 0 ? kUtf8AfterE0 : (i & 8) != 0 ? kUtf8AfterED : kUtf8Need2;
    exits[i] = exit;
  }
  return exits;
}();

// The sum of the sixteen lanes, by a sum of absolute differences over each
// half.
inline std::size_t lane_sum(__m128i lanes) noexcept {
  const auto sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}

// Settles sixteen bytes of characters of up to three bytes (all of the
// Basic Multilingual Plane: accented Latin, Cyrillic, Arabic, Indic scripts,
// CJK) without walking the states, and says whether it could: not when a
// four-byte lead or a byte no character starts with is there, or when the
// block starts inside a four-byte character. Such text is well-formed
// exactly when the continuation bytes are those its leads (and the character
// left open before the block) call for, and the byte after each E0 and ED
// lead keeps to its narrower range; all of it is judged on masks of the
// lanes, a bit a byte. The counts and flags are those `measure_utf8` keeps.
// The text may start at a later lane, `first`, with zeros before it.
[[gnu::always_inline]] inline bool settle_block(__m128i bytes, std::uint64_t &state,
                                                std::size_t &continuation, std::uint64_t &high_seen,
                                                std::uint64_t &beyond_latin1,
                                                unsigned first = 0) noexcept {
  const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
  const std::uint64_t open = state & 63;
  if ((high | open) == 0) return true;
  const auto below = [&](std::uint8_t bound) {
    return _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(bound)));
  };
  const auto above = [&](std::uint8_t bound) {
    return _mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(bound)));
  };
  const auto bits = [](__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); };
  // As signed bytes, 0x80..0xBF are the least and ASCII the greatest, so
  // the bounds above 0xBF take in ASCII too, which `high` leaves out.
  // Text with four-byte characters (emoji) is handed to the walk first.
  if ((bits(above(0xEF)) & high) != 0) return false;
  const auto continues = below(0xC0);
  const unsigned continue_bits = bits(continues);
  const unsigned leads = bits(above(0xC1)) & high;
  const unsigned three_byte_leads = bits(above(0xDF)) & high;
  const unsigned two_byte_leads = leads & ~three_byte_leads;
  // Looked up by a shift rather than branched on: in text of several
  // lengths of character the state a block starts in is as good as random.
  const std::uint64_t entry = kBlockEntries >> open;
  if ((continue_bits | leads) != high || (entry & 16) != 0) return false;
  // Two bytes to go from the last lane leave one to go after the block.
  const unsigned carried = static_cast<unsigned>(entry & 3) << first;
  const unsigned expected = (leads << 1 | three_byte_leads << 2 | carried) & 0xFFFF;
  if (continue_bits != expected) {
    state = kUtf8Rejected;
    return true;
  }
  // Text of two-byte characters (Cyrillic, Greek, Hebrew, Arabic) needs no
  // look at the byte after a lead, and leaves at most one byte to go.
  if ((three_byte_leads | (entry & 12)) == 0) {
    state = (leads >> 15 | carried >> 16) * kUtf8Need1;
    beyond_latin1 |= leads & bits(above(0xC3));
  } else {
    const unsigned low_continue_bits = bits(below(0xA0));
    const unsigned after_e0 = bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xE0))))
                                  << 1 |
                              static_cast<unsigned>(entry >> 2 & 1) << first;
    const unsigned after_ed = bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xED))))
                                  << 1 |
                              static_cast<unsigned>(entry >> 3 & 1) << first;
    if (((after_e0 & low_continue_bits) | (after_ed & continue_bits & ~low_continue_bits)) != 0) {
      state = kUtf8Rejected;
      return true;
    }
    // The character the last lanes leave open, if any: a three-byte lead in
    // the last lane leaves its limit on the next byte too.
    const unsigned last_lanes =
        ((three_byte_leads >> 14 | two_byte_leads >> 15 | carried >> 16) & 1) |
        (three_byte_leads >> 15) << 1 | (after_e0 >> 16) << 2 | (after_ed >> 16) << 3;
    state = kBlockExits[last_lanes];
    beyond_latin1 |= three_byte_leads | (two_byte_leads & bits(above(0xC3)));
  }
  continuation += lane_sum(_mm_sub_epi8(_mm_setzero_si128(), continues));
  high_seen |= high;
  return true;
}

// The `size` bytes (fewer than sixteen) at `bytes` in a vector's first lanes
// and zeros after them, read by loads that overlap rather than past either
// end, so that short text gets the look of a block too.
inline __m128i load_short_block(const std::uint8_t *bytes, std::size_t size) noexcept {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  if (size >= 8) {
    std::memcpy(&first, bytes, 8);
    if (size > 8) {
      std::memcpy(&second, bytes + size - 8, 8);
      second >>= 8 * (16 - size);
    }
  } else if (size >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, bytes, 4);
    std::memcpy(&tail, bytes + size - 4, 4);
    first = head | std::uint64_t{tail} << 8 * (size - 4);
  } else if (size != 0) {
    first = bytes[0] | std::uint64_t{bytes[size / 2]} << 8 * (size / 2) |
            std::uint64_t{bytes[size - 1]} << 8 * (size - 1);
  }
  return _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
}

// Sixteen lanes of zeros, then sixteen of ones: loaded from the n-th, the
// last n lanes are set.
inline constexpr auto kLastLanes = [] {
  std::array<std::uint8_t, 32> lanes{};
  for (std::size_t i = 16; i < lanes.size(); ++i)
    lanes[i] = 0xFF;
  return lanes;
}();

#endif

// Every byte of text shorter than a word or'ed together, by two overlapping
// loads, or below four bytes by its first, middle and last: a loop over so
// few would mispredict its exit at each new length.
inline std::uint32_t short_text_bits(const std::uint8_t *bytes, std::size_t size) noexcept {
  if (size >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + size - 4, 4);
    return first | last;
  }
  return size != 0 ? bytes[0] | bytes[size / 2] | bytes[size - 1] : 0u;
}

// The shape of any text (see `utf8_shape`). Words of ASCII between
// characters are skipped whole. In well-formed text every byte above 0x7F
// that is not a lead byte is a continuation byte.
inline Utf8Shape measure_utf8(const std::uint8_t *bytes, std::size_t size) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t kEachByte = 0x0101010101010101ull;
  const std::uint8_t *p = bytes;
  const std::uint8_t *const end = bytes + size;
  std::uint64_t state = kUtf8Between;
  std::size_t continuation = 0;
  // Which of the largest byte's classes words have reached, each flagged in
  // a byte's top bit: above 0x7F, from 0xC4 and from 0xF0. A high byte's low
  // seven bits plus 0x3C (or 0x10) carry into its top bit exactly from 0xC4
  // (0xF0), and never into the next byte.
  std::uint64_t high_seen = 0;
  std::uint64_t beyond_latin1 = 0;
  std::uint64_t beyond_bmp = 0;
  const auto walk_word = [&](const std::uint8_t *at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    const std::uint64_t high = word & kHighBits;
    if ((high | (state & 63)) != 0) {
      // Continuation bytes are the high ones whose next bit is clear; a
      // multiply adds up their flags, as x86-64 need not count bits itself.
      const std::uint64_t flags = (high & ~(word << 1)) >> 7;
      continuation += static_cast<std::size_t>((flags * kEachByte) >> 56);
      const std::uint64_t low = word & kLowBits;
      high_seen |= high;
      beyond_latin1 |= high & (low + 0x3C * kEachByte);
      beyond_bmp |= high & (low + 0x10 * kEachByte);
      for (int i = 0; i < 8; ++i)
        state = utf8_step(state, at[i]);
    }
  };
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (!settle_block(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), state, continuation,
                      high_seen, beyond_latin1)) {
      walk_word(p);
      walk_word(p + 8);
    }
  }
  // The tail is the end of the last sixteen bytes, those before it cleared
  // to ASCII, and text shorter than that is one block with zeros after it:
  // ASCII, which ends a character cut short as the text's own end would.
  if (p != end && size < 16) {
    if (settle_block(load_short_block(p, size), state, continuation, high_seen, beyond_latin1))
      p = end;
  } else if (p != end) {
    const auto rest = static_cast<std::size_t>(end - p);
    if (settle_block(
            _mm_and_si128(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16)),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(kLastLanes.data() + rest))),
            state, continuation, high_seen, beyond_latin1, static_cast<unsigned>(16 - rest)))
      p = end;
  }
#endif
  for (; end - p >= 8; p += 8)
    walk_word(p);
  std::uint8_t largest = beyond_bmp != 0      ? 0xF0
                         : beyond_latin1 != 0 ? 0xC4
                         : high_seen != 0     ? 0x80
                                              : 0;
  // An ASCII tail is settled by its bits or'ed together rather than a walk
  // through the states.
  const std::uint32_t tail_bits = short_text_bits(p, static_cast<std::size_t>(end - p));
  if ((tail_bits & 0x80808080u) != 0 || (state & 63) != kUtf8Between) {
    for (; p != end; ++p) {
      state = utf8_step(state, *p);
      largest = std::max(largest, *p);
      continuation += (*p & 0xC0) == 0x80;
    }
  }
  if ((state & 63) != kUtf8Between) return {0, 0};
  return {size - continuation, widest_of_largest_byte(largest)};
}

} // namespace detail

// The shape of [bytes, bytes + size) if it is well-formed UTF-8: shortest
// forms only, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
// Keys and short strings (names, identifiers, dates, hashes, short links)
// are mostly ASCII and at most four words long, so those are settled inline
// by loads that overlap when shorter. Longer text is looked at sixteen bytes
// at a time for as long as it stays ASCII, the last sixteen overlapping:
// the general measure's set-up costs more than that whole look at text of a
// few lines, and it walks only the rest from where ASCII ends.
inline Utf8Shape utf8_shape(const std::uint8_t *bytes, std::size_t size) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const auto word = [bytes](std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, bytes + at, 8);
    return value;
  };
  if (size > 32) {
    std::size_t ascii = 0;
    while (ascii < size - 16 && ((word(ascii) | word(ascii + 8)) & kHighBits) == 0)
      ascii += 16;
    if (ascii >= size - 16 && ((word(size - 16) | word(size - 8)) & kHighBits) == 0)
      return {size, 0x7F};
    // An ASCII byte ends a character, so the rest starts with one.
    const Utf8Shape rest = detail::measure_utf8(bytes + ascii, size - ascii);
    return rest.valid() ? Utf8Shape{ascii + rest.chars, rest.widest} : rest;
  }
  std::uint64_t bits;
  if (size >= 16)
    bits = word(0) | word(8) | word(size - 16) | word(size - 8);
  else if (size >= 8)
    bits = word(0) | word(size - 8);
  else
    bits = detail::short_text_bits(bytes, size);
  if ((bits & kHighBits) == 0) return {size, 0x7F};
  return detail::measure_utf8(bytes, size);
}

// The shape of text already known to be well-formed UTF-8 (a str's own
// UTF-8, or text cut from it at ASCII bytes): counted, not checked, in a loop
// the compiler can run many bytes at a time.
inline Utf8Shape well_formed_utf8_shape(const std::uint8_t *bytes, std::size_t size) noexcept {
  std::size_t continuation = 0;
  std::uint8_t largest = 0;
  for (std::size_t i = 0; i < size; ++i) {
    continuation += (bytes[i] & 0xC0) == 0x80;
    largest = std::max(largest, bytes[i]);
  }
  return {size - continuation, detail::widest_of_largest_byte(largest)};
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
  seen |= detail::short_text_bits(reinterpret_cast<const std::uint8_t *>(p), n);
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
