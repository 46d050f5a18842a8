#include "text/writer.hpp"

#include "text.hpp"
#include "text/base64.hpp"
#include "text/char_classes.hpp"
#include "text/float_digits.hpp"
#include "text/widen.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BRELM_AVX2_PLAIN_BLOCKS 1
#endif

namespace brelm::text {

namespace {

// What follows the backslash for each ASCII character written as an escape;
// zero for characters copied unchanged.
constexpr auto kEscapes = [] {
  std::array<char, 128> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// The code point a unit of a string holds; for UTF-8, the byte, which is
// 0x80 or above in every byte of a multi-byte sequence.
template <class In> constexpr std::uint32_t unit_value(In unit) noexcept {
  return static_cast<std::make_unsigned_t<In>>(unit);
}

// Strings are scanned eight bytes at a time, as lanes of their unit's
// width: a one in every lane, and every lane's top bit.
template <class In>
constexpr std::uint64_t kLaneOnes = ~std::uint64_t{0} /
                                    ((std::uint64_t{1} << (8 * sizeof(In))) - 1);
template <class In> constexpr std::uint64_t kLaneTops = kLaneOnes<In> << (8 * sizeof(In) - 1);
template <class In> constexpr std::size_t kLanes = 8 / sizeof(In);

template <class In> constexpr std::uint64_t zero_lane_mask(std::uint64_t v) noexcept {
  const std::uint64_t ones = kLaneOnes<In>;
  return (v - ones) & ~v & kLaneTops<In>;
}

template <class In> constexpr bool is_surrogate(In unit) noexcept {
  return (unit_value(unit) & 0xFFFFF800u) == 0xD800u;
}

// The lanes that may hold a unit that needs a closer look: a quote, a
// backslash, a unit below 0x0E, and in units of two or four bytes a
// surrogate. Units with their lane's top bit set are never escaped, and a
// flag in a lane above a flagged one may be a false alarm.
template <class In> constexpr std::uint64_t needs_a_look(std::uint64_t word) noexcept {
  std::uint64_t flagged = zero_lane_mask<In>(word ^ (kLaneOnes<In> * '"')) |
                          zero_lane_mask<In>(word ^ (kLaneOnes<In> * '\\')) |
                          ((word - kLaneOnes<In> * 0x0E) & ~word & kLaneTops<In>);
  if constexpr (sizeof(In) > 1)
    flagged |= zero_lane_mask<In>((word & (kLaneOnes<In> * static_cast<In>(~In{0x7FF}))) ^
                                  (kLaneOnes<In> * 0xD800));
  return flagged;
}

// The class of each ASCII character in a bare key: those that may start
// one, and those that may continue one. Units above 0x7F have class zero;
// the Unicode tables decide them.
constexpr std::uint8_t kKeyStart = 1;
constexpr std::uint8_t kKeyChar = 2;
constexpr auto kKeyByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < 128; ++c) {
    const auto b = static_cast<unsigned char>(c);
    table[c] = (is_ascii_identifier_start(b) ? kKeyStart : 0) |
               (is_ascii_identifier_char(b) ? kKeyChar : 0);
  }
  return table;
}();

template <class In> std::uint8_t key_class(In unit) noexcept {
  const std::uint32_t value = unit_value(unit);
  if constexpr (sizeof(In) == 1)
    return kKeyByteClass[value];
  else
    return value < 0x80 ? kKeyByteClass[value] : 0;
}

template <class In>
[[gnu::noinline]] bool is_bare_unicode_key(const In *key, std::size_t n) noexcept {
  if constexpr (std::is_same_v<In, char>) {
    const std::string_view utf8(key, n);
    bool first = true;
    for (std::size_t pos = 0; pos < n; first = false) {
      const DecodedChar d = decode_utf8_at(utf8, pos);
      if (!(first ? is_identifier_start(d.cp) : is_identifier_char(d.cp))) return false;
      pos += d.len;
    }
    return true;
  } else {
    return is_identifier_units(key, n);
  }
}

// Eight bytes holding every byte of a string of one to eight, some of them
// twice; repeating a byte changes neither whether all are identifier
// characters nor whether any needs an escape.
template <class In> std::uint64_t short_word(const In *s, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    return head | std::uint64_t{tail} << 32;
  }
  // The first, middle and last bytes are every byte of a shorter string.
  const auto byte = [s](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(s[i])}; };
  return (byte(0) * kLaneOnes<char> & ~std::uint64_t{0xFFFF00}) | byte(n / 2) << 8 |
         byte(n - 1) << 16;
}

#if defined(__SSE2__)
inline bool all_identifier_bytes(__m128i bytes) noexcept {
  return _mm_movemask_epi8(identifier_bytes(bytes)) == 0xFFFF;
}

// Whether a key of more than sixteen bytes is all ASCII identifier
// characters: its last sixteen, then the ones before them sixteen at a time.
inline bool ends_in_identifier_bytes(const std::uint8_t *key, std::size_t n) noexcept {
  const auto piece = [key](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + at));
  };
  __m128i valid = identifier_bytes(piece(n - 16));
  for (std::size_t i = 0; i + 16 < n; i += 16)
    valid = _mm_and_si128(valid, identifier_bytes(piece(i)));
  return _mm_movemask_epi8(valid) == 0xFFFF;
}

// Whether one-byte units are all ASCII identifier characters, sixteen at a
// time: a key of at most sixteen as one or two words that hold each of its
// bytes, a longer one in pieces, the last overlapping the one before.
template <class In> bool all_ascii_identifier_chars(const In *key, std::size_t n) noexcept {
  if (n <= 8)
    return all_identifier_bytes(_mm_set1_epi64x(std::bit_cast<long long>(short_word(key, n))));
  if (n <= 16) {
    long long head, tail;
    std::memcpy(&head, key, 8);
    std::memcpy(&tail, key + n - 8, 8);
    return all_identifier_bytes(_mm_set_epi64x(tail, head));
  }
  const auto piece = [key](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + at));
  };
  for (std::size_t i = 0; i + 16 < n; i += 16)
    if (!all_identifier_bytes(piece(i))) return false;
  return all_identifier_bytes(piece(n - 16));
}
#else
// The lanes of eight ASCII bytes at or above `low`: adding never carries
// out of a byte below 0x80.
constexpr std::uint64_t at_least(std::uint64_t ascii, std::uint8_t low) noexcept {
  return (ascii + kLaneOnes<char> * (0x80 - low)) & kLaneTops<char>;
}

// The top bit of each of eight ASCII bytes that may continue an identifier.
constexpr std::uint64_t identifier_bytes(std::uint64_t ascii) noexcept {
  const auto within = [ascii](std::uint8_t low, std::uint8_t high) {
    return at_least(ascii, low) & ~at_least(ascii, high + 1);
  };
  // A byte below 0x80 plus 0x7F reaches the top bit unless it is zero.
  const std::uint64_t underscore =
      ~((ascii ^ (kLaneOnes<char> * '_')) + kLaneOnes<char> * 0x7F) & kLaneTops<char>;
  return within('0', '9') | within('A', 'Z') | within('a', 'z') | underscore;
}

// Whether one-byte units are all ASCII identifier characters, eight at a
// time, the last eight overlapping the eight before when need be.
template <class In> bool all_ascii_identifier_chars(const In *key, std::size_t n) noexcept {
  const auto valid = [](std::uint64_t word) {
    return (word & kLaneTops<char>) == 0 && identifier_bytes(word) == kLaneTops<char>;
  };
  if (n <= 8) return valid(short_word(key, n));
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&word, key + i, 8);
    if (!valid(word)) return false;
  }
  std::memcpy(&word, key + n - 8, 8);
  return valid(word);
}
#endif

// A key is written bare when it reads back as an identifier. Keys are short
// and mostly ASCII: one-byte keys are settled many bytes at a time, wider
// ones with one table lookup per unit, without a branch.
template <class In> bool is_bare_key(const In *key, std::size_t n) noexcept {
  if (n == 0) return false;
  if constexpr (sizeof(In) == 1)
    if (all_ascii_identifier_chars(key, n)) return !is_digit(static_cast<unsigned char>(key[0]));
  std::uint8_t classes = key_class(key[0]) & kKeyStart ? kKeyChar : 0;
  for (std::size_t i = 1; i < n; ++i)
    classes &= key_class(key[i]);
  if (classes != 0) return true;
  for (std::size_t i = 0; i < n; ++i)
    if (unit_value(key[i]) >= 0x80) return is_bare_unicode_key(key, n);
  return false;
}

// As `is_bare_key`, for a key whose sixteen bytes that end where it ends may
// all be read.
inline bool is_bare_key_with_room_before(const std::uint8_t *key, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (n - 1 < 16) {
    // A short ASCII key that fails is settled by the same load: it holds
    // a character no identifier can.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + n - 16));
    const auto own = static_cast<unsigned>(0xFFFF0000u >> n) & 0xFFFFu;
    const auto identifier = static_cast<unsigned>(_mm_movemask_epi8(identifier_bytes(bytes)));
    if ((identifier & own) == own) return !is_digit(key[0]);
    if ((static_cast<unsigned>(_mm_movemask_epi8(bytes)) & own) == 0) return false;
  } else if (n > 16 && ends_in_identifier_bytes(key, n)) {
    return !is_digit(key[0]);
  }
#endif
  return is_bare_key(key, n);
}

// Copies `n` units, widening them when the output's are wider.
template <class Unit, class In> Unit *copy_units(Unit *to, const In *from, std::size_t n) noexcept {
  if constexpr (sizeof(Unit) == sizeof(In)) {
    copy_bytes(reinterpret_cast<std::uint8_t *>(to), from, n * sizeof(Unit));
    return to + n;
  } else {
    // As `copy_bytes`: short runs in two overlapping pieces of fixed size.
    const auto widen = [to, from]<std::size_t count>(std::size_t at) {
      for (std::size_t i = at; i < at + count; ++i)
        to[i] = static_cast<Unit>(from[i]);
    };
    if (n > 16) {
      for (std::size_t i = 0; i < n; ++i)
        to[i] = static_cast<Unit>(from[i]);
    } else if (n >= 8) {
      widen.template operator()<8>(0);
      widen.template operator()<8>(n - 8);
    } else if (n >= 4) {
      widen.template operator()<4>(0);
      widen.template operator()<4>(n - 4);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        to[i] = static_cast<Unit>(from[i]);
    }
    return to + n;
  }
}

// Room past the end that `put_spaces` may write over.
template <class Unit> constexpr std::size_t kSpacesSlack = 16 / sizeof(Unit);

// Writes `count` spaces at `to`, sixteen bytes at a time, so it may write
// over up to `kSpacesSlack` units beyond them.
template <class Unit> Unit *put_spaces(Unit *to, std::size_t count) noexcept {
  static constexpr auto kSpaces = [] {
    std::array<Unit, kSpacesSlack<Unit>> spaces{};
    spaces.fill(static_cast<Unit>(' '));
    return spaces;
  }();
  for (std::size_t i = 0; i < count; i += kSpacesSlack<Unit>)
    std::memcpy(to + i, kSpaces.data(), 16);
  return to + count;
}

template <class In> bool is_escaped(In unit) noexcept {
  const std::uint32_t value = unit_value(unit);
  return value < 0x80 && kEscapes[value] != 0;
}

template <class Unit, class In> Unit *put_escaped(Unit *to, In unit) noexcept {
  const std::uint32_t value = unit_value(unit);
  const char escaped = value < 0x80 ? kEscapes[value] : 0;
  if (escaped == 0) {
    *to = static_cast<Unit>(unit);
    return to + 1;
  }
  to[0] = '\\';
  to[1] = static_cast<Unit>(escaped);
  return to + 2;
}

constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 20> table{};
  table[0] = 1;
  for (std::size_t i = 1; i < table.size(); ++i)
    table[i] = table[i - 1] * 10;
  return table;
}();

std::size_t decimal_length(std::uint64_t v) noexcept {
  // 1233 / 4096 is just above log10(2), so the guess is the length or one
  // short of it.
  const auto bits = static_cast<std::size_t>(64 - std::countl_zero(v | 1));
  const std::size_t guess = bits * 1233 >> 12;
  return std::max<std::size_t>(1, guess + (v >= kPowersOfTen[guess] ? 1 : 0));
}

// The eight decimal digits of `v` < 10^8, leading zeros and all, as the
// eight bytes that spell them in memory order. The number is split into
// halves of four digits, the halves into pairs and the pairs into digits,
// every lane of a step at once: a lane's quotient moves to its low end
// (written first) and its remainder to its high end.
std::uint64_t eight_digits(std::uint64_t v) noexcept {
  const std::uint64_t halves = v / 10000 | (v % 10000) << 32;
  // n * 10486 >> 20 is n / 100 for every n below 10^4, and m * 103 >> 10
  // is m / 10 for every m below 100.
  const std::uint64_t hundreds = (halves * 10486 >> 20) & 0x0000007F0000007F;
  const std::uint64_t pairs = (halves << 16) - hundreds * ((100 << 16) - 1);
  const std::uint64_t tens = (pairs * 103 >> 10) & 0x000F000F000F000F;
  const std::uint64_t digits = (pairs << 8) - tens * ((10 << 8) - 1);
  return digits + 0x3030303030303030;
}

// The word whose bytes, the low one first, spell up to eight characters.
constexpr std::uint64_t word_of(std::string_view text) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    word |= std::uint64_t{static_cast<std::uint8_t>(text[i])} << 8 * i;
  return word;
}

// Stores a word whose low byte is the first, whatever the byte order.
void store_word(char *to, std::uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  std::memcpy(to, &word, 8);
}

// How many of the digits `eight_digits` spelled end the word as zeros.
std::size_t trailing_zero_digits(std::uint64_t digits) noexcept {
  return static_cast<std::size_t>(std::countl_zero(digits ^ 0x3030303030303030)) / 8;
}

// Writes the `length` digits of `v` at `out`, eight at a time, and returns
// how many zeros end them (`length` for zero). The first eight hold the
// leading digits with their zeros shifted out, and the later ones are
// written over what it left past them, so that at least eight bytes are
// written.
[[gnu::always_inline]] inline std::size_t put_digits(char *out, std::uint64_t v,
                                                     std::size_t length) noexcept {
  constexpr std::uint64_t kE8 = 100000000;
  std::uint64_t words[3];
  std::size_t count;
  if (length <= 8) {
    words[0] = eight_digits(v);
    store_word(out, words[0] >> 8 * (8 - length));
    count = 1;
  } else if (length <= 16) {
    words[0] = eight_digits(v / kE8);
    words[1] = eight_digits(v % kE8);
    store_word(out, words[0] >> 8 * (16 - length));
    store_word(out + length - 8, words[1]);
    count = 2;
  } else {
    const std::uint64_t low16 = v % (kE8 * kE8);
    words[0] = eight_digits(v / (kE8 * kE8));
    words[1] = eight_digits(low16 / kE8);
    words[2] = eight_digits(low16 % kE8);
    store_word(out, words[0] >> 8 * (24 - length));
    store_word(out + length - 16, words[1]);
    store_word(out + length - 8, words[2]);
    count = 3;
  }
  std::size_t zeros = 0;
  for (std::size_t i = count; i-- != 0;) {
    const std::size_t in_word = trailing_zero_digits(words[i]);
    zeros += in_word;
    if (in_word != 8) break;
  }
  return std::min(zeros, length);
}

// The two digits of every number below 100, as words whose low byte is
// the first.
constexpr auto kDigitPairs = [] {
  std::array<std::uint16_t, 100> pairs{};
  for (std::size_t i = 0; i < 100; ++i)
    pairs[i] = static_cast<std::uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
  return pairs;
}();

// The four digits of `v` < 10^4, leading zeros and all, as a word whose
// low byte is the first: two pairs looked up apart, each a short step from
// the number.
inline std::uint64_t four_digits(std::uint64_t v) noexcept {
  // n * 5243 >> 19 is n / 100 for every n below 10^4.
  const std::uint64_t high = v * 5243 >> 19;
  return kDigitPairs[high] | std::uint64_t{kDigitPairs[v - high * 100]} << 16;
}

// The eight digits of `v` < 10^8 as `four_digits` spells them: for ints,
// where the lookups beat the chain of multiplications of `eight_digits`;
// floats keep that chain, which measured faster inside `positional_float`.
inline std::uint64_t eight_digits_by_pairs(std::uint64_t v) noexcept {
  // n * 3518437209 >> 45 is n / 10^4 for every n below 2^32.
  const std::uint64_t high = v * 3518437209 >> 45;
  return four_digits(high) | four_digits(v - high * 10000) << 32;
}

// As `write_decimal`, for `v` < 10^8.
[[gnu::always_inline]] inline std::size_t write_short_decimal(char *out, std::uint64_t v) noexcept {
  if (v < 10000) {
    const std::size_t length = 1 + (v >= 10) + (v >= 100) + (v >= 1000);
    store_word(out, four_digits(v) >> 8 * (4 - length));
    return length;
  }
  const std::size_t length = 5 + (v >= 100000) + (v >= 1000000) + (v >= 10000000);
  store_word(out, eight_digits_by_pairs(v) >> 8 * (8 - length));
  return length;
}

constexpr std::uint64_t kE8 = 100000000;

// Writes `v` < 10^16, at least 10^8, as its leading digits and its last
// eight.
[[gnu::always_inline]] inline std::size_t write_middle_decimal(char *out,
                                                               std::uint64_t v) noexcept {
  const std::uint64_t high = v / kE8;
  const std::size_t length = write_short_decimal(out, high);
  store_word(out + length, eight_digits_by_pairs(v - high * kE8));
  return length + 8;
}

// As `write_decimal`, for numbers of seventeen digits or more: their first
// one to four, then sixteen.
[[gnu::noinline]] std::size_t write_long_decimal(char *out, std::uint64_t v) noexcept {
  const std::uint64_t high = v / (kE8 * kE8);
  const std::size_t length = write_short_decimal(out, high);
  const std::uint64_t rest = v - high * (kE8 * kE8);
  const std::uint64_t middle = rest / kE8;
  store_word(out + length, eight_digits_by_pairs(middle));
  store_word(out + length + 8, eight_digits_by_pairs(rest - middle * kE8));
  return length + 16;
}

// Writes the digits of `v` at `out`, and returns how many there are (1 to
// 20); at least eight bytes are written. They are spelled from pairs of
// digits looked up apart, rather than by the chain of multiplications that
// `eight_digits` takes, and their length is told by comparisons that wait
// for no digit. Inlined into the writer's calls but for the longest, which
// are rarer than counts, flags, codes, ids and timestamps.
[[gnu::always_inline]] inline std::size_t write_decimal(char *out, std::uint64_t v) noexcept {
  if (v < kE8) return write_short_decimal(out, v);
  if (v < kE8 * kE8) return write_middle_decimal(out, v);
  return write_long_decimal(out, v);
}

// Writes `count` zeros at `to`, sixteen at a time, so it may write over up
// to sixteen bytes beyond them.
char *put_zeros(char *to, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; i += 16)
    std::memcpy(to + i, "0000000000000000", 16);
  return to + count;
}

// The longest positional float: sign, "0.", 323 zeros and 17 digits.
constexpr std::size_t kMaxFloatText = 344;
// What `positional_float` may write beyond the text: digits and zeros are
// copied in pieces of fixed size.
constexpr std::size_t kFloatTextSlack = 20;

// Writes finite `v` in positional notation from its shortest digits: as
// many zeros as the magnitude needs before or after them, never an exponent,
// and always a point with at least one digit after it. Needs room for
// kMaxFloatText + kFloatTextSlack bytes.
std::size_t positional_float(char *out, double v) {
  const DecimalFloat decimal = shortest_decimal(v);
  const std::size_t length = decimal_length(decimal.digits);
  // The point belongs after `point` digits, wherever their zeros end.
  const long point = static_cast<long>(length) + decimal.exponent;
  char *p = out;
  if (std::signbit(v)) *p++ = '-';
  if (point <= 0) {
    std::memcpy(p, "0.", 2);
    p = put_zeros(p + 2, static_cast<std::size_t>(-point));
    p += length - put_digits(p, decimal.digits, length);
  } else if (static_cast<std::size_t>(point) < length) {
    // Written one place on, the digits after the point are where they
    // belong; those before it, at most sixteen, move back one place, and
    // the sixteen bytes after the point that the move spoils are put back.
    const std::size_t count = length - put_digits(p + 1, decimal.digits, length);
    char head[16], tail[16];
    std::memcpy(head, p + 1, 16);
    std::memcpy(tail, p + point + 1, 16);
    std::memcpy(p, head, 16);
    if (static_cast<std::size_t>(point) < count) {
      std::memcpy(p + point + 1, tail, 16);
      p[point] = '.';
      p += count + 1;
    } else {
      // Only zeros follow the point.
      std::memcpy(p + point, ".0", 2);
      p += point + 2;
    }
  } else {
    put_digits(p, decimal.digits, length);
    p = put_zeros(p + length, static_cast<std::size_t>(point) - length);
    std::memcpy(p, ".0", 2);
    p += 2;
  }
  return static_cast<std::size_t>(p - out);
}

// Whether a string of fewer than sixteen one-byte units goes out as it is,
// judged from one or two words that hold each of its bytes.
template <class In> bool is_plain_short(const In *s, std::size_t n) noexcept {
  if (n == 0) return true;
  if (n <= 8) return needs_a_look<In>(short_word(s, n)) == 0;
  std::uint64_t head, tail;
  std::memcpy(&head, s, 8);
  std::memcpy(&tail, s + n - 8, 8);
  return (needs_a_look<In>(head) | needs_a_look<In>(tail)) == 0;
}

// Sixteen bytes of a string as one vector of its units (unsigned, so that
// comparisons are).
template <class T, std::size_t lanes> struct VectorOf {
  typedef T type __attribute__((vector_size(sizeof(T) * lanes)));
};
template <class In> constexpr std::size_t kVectorLanes = 16 / sizeof(In);
template <class In>
using UnitVector = typename VectorOf<std::make_unsigned_t<In>, kVectorLanes<In>>::type;

// All ones in each lane of sixteen bytes of units that needs a closer look
// (as `needs_a_look`, but exact), zero in the others.
template <class In> UnitVector<In> flagged_lanes(UnitVector<In> units) noexcept {
  const UnitVector<In> zero{};
  auto flagged = (units == zero + '"') | (units == zero + '\\') | (units < zero + 0x0E);
  if constexpr (sizeof(In) > 1)
    flagged |= (units & (zero + static_cast<In>(~In{0x7FF}))) == zero + 0xD800;
  return std::bit_cast<UnitVector<In>>(flagged);
}

// The index of the first of sixteen bytes of units that needs a closer
// look (as `needs_a_look`, but exact), or the count of units when none does.
template <class In> std::size_t first_look(UnitVector<In> units) noexcept {
  const auto flagged = flagged_lanes<In>(units);
  // A flagged lane is all ones, so the first set byte of the lanes tells
  // its index: with SSE2 one byte mask of the sixteen, else two words.
#if defined(__SSE2__)
  const auto bytes = static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(flagged)));
  if (bytes == 0) return kVectorLanes<In>;
  return static_cast<std::size_t>(std::countr_zero(bytes)) / sizeof(In);
#else
  std::uint64_t low, high;
  std::memcpy(&low, &flagged, 8);
  std::memcpy(&high, reinterpret_cast<const char *>(&flagged) + 8, 8);
  if ((low | high) == 0) return kVectorLanes<In>;
  const int bit = low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(high);
  return static_cast<std::size_t>(bit) / (8 * sizeof(In));
#endif
}

// Copies a string of one to sixteen bytes, whose sixteen bytes that end
// where it ends may be read, on a machine whose words start with their low
// byte: its first eight bytes and its last eight, a shorter string's both
// the eight that end it shifted down, with no branch on the length, as the
// lengths of short strings mostly come in no order a branch could learn.
// Writes over up to eight bytes past the copy.
inline void copy_short_with_room_before(std::uint8_t *to, const std::uint8_t *s,
                                        std::size_t n) noexcept {
  // The head's eight bytes end `m` bytes into the string, and the bytes
  // before the string are shifted out of both words.
  const std::size_t m = std::min<std::size_t>(n, 8);
  const std::size_t before = 8 * (8 - m);
  std::uint64_t head, tail;
  std::memcpy(&head, s + m - 8, 8);
  std::memcpy(&tail, s + n - 8, 8);
  head >>= before;
  tail >>= before;
  std::memcpy(to, &head, 8);
  std::memcpy(to + n - m, &tail, 8);
}

// Whether a string of one to sixteen bytes goes out as it is, judged from
// the sixteen bytes that end where it ends, which the caller may read:
// those before its first are left out of the test.
inline bool ends_plain(const std::uint8_t *s, std::size_t n) noexcept {
  UnitVector<std::uint8_t> bytes;
  std::memcpy(&bytes, s + n - 16, 16);
  const auto flagged = flagged_lanes<std::uint8_t>(bytes);
#if defined(__SSE2__)
  const auto lanes = static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(flagged)));
  return lanes >> (16 - n) == 0;
#else
  for (std::size_t i = 16 - n; i < 16; ++i)
    if (flagged[i] != 0) return false;
  return true;
#endif
}

// Units in the longest step of `put_quoted`: four vectors.
template <class In> constexpr std::size_t kBlockUnits = 4 * kVectorLanes<In>;

// Sixteen bytes of units as a vector, and the vector stored at `to` as the
// output's units, widened when those are wider.
template <class In> UnitVector<In> load_units(const In *from) noexcept {
#if defined(__SSE2__)
  return std::bit_cast<UnitVector<In>>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from)));
#else
  UnitVector<In> units;
  std::memcpy(&units, from, 16);
  return units;
#endif
}
template <class In, class Unit> void store_units(Unit *to, UnitVector<In> units) noexcept {
#if defined(__SSE2__)
  const auto vector = std::bit_cast<__m128i>(units);
  if constexpr (sizeof(Unit) == sizeof(In))
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), vector);
  else
    widen_16_bytes<In>(vector, to);
#else
  if constexpr (sizeof(Unit) == sizeof(In)) {
    std::memcpy(to, &units, 16);
  } else {
    for (std::size_t i = 0; i < kVectorLanes<In>; ++i)
      to[i] = units[i];
  }
#endif
}

// `first_look` of sixteen bytes of units, which are also copied to `to`,
// which has room for them all.
template <class Unit, class In> std::size_t copy_to_first_look(Unit *to, const In *from) noexcept {
  const UnitVector<In> units = load_units(from);
  store_units<In>(to, units);
  return first_look<In>(units);
}

#if defined(__SSE2__)
// The lanes of sixteen bytes that need an escape: a control character below
// 0x0E, a quote or a backslash.
inline __m128i escape_lanes(__m128i bytes) noexcept {
  const __m128i below = _mm_subs_epu8(_mm_set1_epi8(0x0E), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return _mm_or_si128(below, _mm_or_si128(quote, backslash));
}

// Whether any byte of sixteen lanes of flags is set.
inline bool any_lane(__m128i flags) noexcept {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(flags, _mm_setzero_si128())) != 0xFFFF;
}

// The flags of two-byte units gathered sixteen at a time, in two vectors of
// eight. Saturated to signed bytes, an ASCII unit stays itself and every
// other becomes 0x7F or 0x80, neither of which needs an escape, so the
// ASCII tests run once on a vector of sixteen bytes. Moved by 0xA800, a
// surrogate is the only unit below -0x7800 as a signed number, so only the
// smallest of each lane is kept and tested at the end.
class TwoByteUnitFlags {
public:
  void add(const std::uint16_t *low, const std::uint16_t *high) noexcept {
    add(_mm_loadu_si128(reinterpret_cast<const __m128i *>(low)),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(high)));
  }
  void add(__m128i first, __m128i second) noexcept {
    escapes_ = _mm_or_si128(escapes_, escape_lanes(_mm_packs_epi16(first, second)));
    const __m128i shift = _mm_set1_epi16(static_cast<short>(0xA800));
    least_ = _mm_min_epi16(
        least_, _mm_min_epi16(_mm_add_epi16(first, shift), _mm_add_epi16(second, shift)));
  }
  bool any() const noexcept {
    return any_lane(_mm_or_si128(escapes_, _mm_cmplt_epi16(least_, _mm_set1_epi16(-0x7800))));
  }

private:
  __m128i escapes_ = _mm_setzero_si128();
  __m128i least_ = _mm_set1_epi16(0x7FFF);
};

// The flags of four-byte units gathered sixteen at a time, in four vectors
// of four. Saturated twice to signed bytes, an ASCII unit stays itself and
// every other becomes 0x7F, so the ASCII tests run once on a vector of
// sixteen bytes. Moved by 0x80000000 - 0xD800, a surrogate is the only unit
// below -0x7FFFF800 as a signed number.
class FourByteUnitFlags {
public:
  void add(const std::uint32_t *a, const std::uint32_t *b, const std::uint32_t *c,
           const std::uint32_t *d) noexcept {
    const auto load = [](const std::uint32_t *at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    };
    const __m128i units[4] = {load(a), load(b), load(c), load(d)};
    escapes_ =
        _mm_or_si128(escapes_, escape_lanes(_mm_packs_epi16(_mm_packs_epi32(units[0], units[1]),
                                                            _mm_packs_epi32(units[2], units[3]))));
    const __m128i shift = _mm_set1_epi32(static_cast<int>(0x80000000u - 0xD800u));
    const __m128i bound = _mm_set1_epi32(static_cast<int>(0x80000800u));
    for (const __m128i unit : units)
      surrogates_ = _mm_or_si128(surrogates_, _mm_cmpgt_epi32(bound, _mm_add_epi32(unit, shift)));
  }
  bool any() const noexcept { return any_lane(_mm_or_si128(escapes_, surrogates_)); }

private:
  __m128i escapes_ = _mm_setzero_si128();
  __m128i surrogates_ = _mm_setzero_si128();
};
#endif

// Whether none of four vectors of units needs a closer look. With SSE2,
// one-byte units take the test for units below 0x0E once, on the smallest
// of each lane, and two-byte units are judged as `TwoByteUnitFlags` does.
template <class In> bool block_is_plain(const UnitVector<In> (&units)[4]) noexcept {
#if defined(__SSE2__)
  const auto vector = [&units](std::size_t k) { return std::bit_cast<__m128i>(units[k]); };
  if constexpr (sizeof(In) == 1) {
    const __m128i least =
        _mm_min_epu8(_mm_min_epu8(vector(0), vector(1)), _mm_min_epu8(vector(2), vector(3)));
    __m128i flagged = _mm_cmpeq_epi8(_mm_min_epu8(least, _mm_set1_epi8(0x0D)), least);
    for (std::size_t k = 0; k < 4; ++k)
      flagged = _mm_or_si128(flagged, _mm_or_si128(_mm_cmpeq_epi8(vector(k), _mm_set1_epi8('"')),
                                                   _mm_cmpeq_epi8(vector(k), _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(flagged) == 0;
  } else if constexpr (sizeof(In) == 2) {
    TwoByteUnitFlags flags;
    flags.add(vector(0), vector(1));
    flags.add(vector(2), vector(3));
    return !flags.any();
  }
#endif
  const UnitVector<In> flagged = flagged_lanes<In>(units[0]) | flagged_lanes<In>(units[1]) |
                                 flagged_lanes<In>(units[2]) | flagged_lanes<In>(units[3]);
#if defined(__SSE2__)
  return _mm_movemask_epi8(std::bit_cast<__m128i>(flagged)) == 0;
#else
  std::uint64_t halves[2];
  std::memcpy(halves, &flagged, 16);
  return (halves[0] | halves[1]) == 0;
#endif
}

// Copies sixty-four bytes of units to `to`, which has room for them all,
// and tells whether none of them needs a closer look. Their flags are
// gathered and tested once, so that along a clean run each step advances by
// a constant and the next step's loads wait on nothing.
template <class Unit, class In> bool copy_plain_block(Unit *to, const In *from) noexcept {
  UnitVector<In> units[4];
  for (std::size_t k = 0; k < 4; ++k)
    units[k] = load_units(from + k * kVectorLanes<In>);
  for (std::size_t k = 0; k < 4; ++k)
    store_units<In>(to + k * kVectorLanes<In>, units[k]);
  return block_is_plain<In>(units);
}

#if defined(BRELM_AVX2_PLAIN_BLOCKS)
// Whether the processor and its system run AVX2, asked once at start-up.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Copies one-byte units to `to`, which has room for `left` of them, sixty-
// four at a time while none needs a closer look and a whole block is left;
// returns the count copied. AVX2 judges and moves thirty-two bytes an
// instruction: half the instructions a block of the baseline's sixteen-byte
// vectors take.
[[gnu::target("avx2")]] std::size_t
copy_plain_blocks_avx2(std::uint8_t *to, const std::uint8_t *from, std::size_t left) noexcept {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i last_control = _mm256_set1_epi8(0x0D);
  std::size_t i = 0;
  for (; left - i >= 64; i += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i + 32));
    const __m256i least = _mm256_min_epu8(low, high);
    const __m256i flagged = _mm256_or_si256(
        _mm256_or_si256(
            _mm256_cmpeq_epi8(_mm256_min_epu8(least, last_control), least),
            _mm256_or_si256(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(low, backslash))),
        _mm256_or_si256(_mm256_cmpeq_epi8(high, quote), _mm256_cmpeq_epi8(high, backslash)));
    if (!_mm256_testz_si256(flagged, flagged)) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i + 32), high);
  }
  return i;
}

// As `escape_lanes`, for thirty-two lanes.
[[gnu::target("avx2")]] inline __m256i escape_lanes_avx2(__m256i bytes) noexcept {
  const __m256i below = _mm256_subs_epu8(_mm256_set1_epi8(0x0E), bytes);
  const __m256i quote = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'));
  return _mm256_or_si256(below, _mm256_or_si256(quote, backslash));
}

// As `TwoByteUnitFlags`, thirty-two units a step: the packs and the
// minimum work within each half of a vector, which leaves every unit's flag
// in some lane.
class TwoByteUnitFlagsAvx2 {
public:
  [[gnu::target("avx2")]] void add(const std::uint16_t *low, const std::uint16_t *high) noexcept {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(low));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(high));
    const __m256i bytes = _mm256_packs_epi16(first, second);
    escapes_ = _mm256_or_si256(escapes_, escape_lanes_avx2(bytes));
    const __m256i shift = _mm256_set1_epi16(static_cast<short>(0xA800));
    least_ = _mm256_min_epi16(
        least_, _mm256_min_epi16(_mm256_add_epi16(first, shift), _mm256_add_epi16(second, shift)));
  }
  [[gnu::target("avx2")]] bool any() const noexcept {
    const __m256i flags =
        _mm256_or_si256(escapes_, _mm256_cmpgt_epi16(_mm256_set1_epi16(-0x7800), least_));
    return _mm256_testz_si256(flags, flags) == 0;
  }

private:
  __m256i escapes_ = {};
  __m256i least_ = {0x7FFF7FFF7FFF7FFF, 0x7FFF7FFF7FFF7FFF, 0x7FFF7FFF7FFF7FFF, 0x7FFF7FFF7FFF7FFF};
};

// As `FourByteUnitFlags`, thirty-two units a step, the packs within each
// half of a vector as for two-byte units, and the surrogates told by the
// least of each lane.
class FourByteUnitFlagsAvx2 {
public:
  [[gnu::target("avx2")]] void add(const std::uint32_t *a, const std::uint32_t *b,
                                   const std::uint32_t *c, const std::uint32_t *d) noexcept {
    const __m256i units[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d))};
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(units[0], units[1]),
                                             _mm256_packs_epi32(units[2], units[3]));
    escapes_ = _mm256_or_si256(escapes_, escape_lanes_avx2(bytes));
    const __m256i shift = _mm256_set1_epi32(static_cast<int>(0x80000000u - 0xD800u));
    __m256i least = least_;
    for (const __m256i unit : units)
      least = _mm256_min_epi32(least, _mm256_add_epi32(unit, shift));
    least_ = least;
  }
  [[gnu::target("avx2")]] bool any() const noexcept {
    const __m256i bound = _mm256_set1_epi32(static_cast<int>(0x80000800u));
    const __m256i flags = _mm256_or_si256(escapes_, _mm256_cmpgt_epi32(bound, least_));
    return _mm256_testz_si256(flags, flags) == 0;
  }

private:
  __m256i escapes_ = {};
  __m256i least_ = {0x7FFFFFFF7FFFFFFF, 0x7FFFFFFF7FFFFFFF, 0x7FFFFFFF7FFFFFFF, 0x7FFFFFFF7FFFFFFF};
};

// As `str_is_plain` of four-byte units, for thirty-two units or more.
[[gnu::target("avx2")]] bool four_byte_units_are_plain_avx2(const std::uint32_t *s,
                                                            std::size_t n) noexcept {
  FourByteUnitFlagsAvx2 flags;
  std::size_t i = 0;
  for (; i + 64 < n; i += 32)
    flags.add(s + i, s + i + 8, s + i + 16, s + i + 24);
  const auto piece = [s, n, i](std::size_t k) { return s + i + std::min(8 * k, n - i - 8); };
  flags.add(piece(0), piece(1), piece(2), piece(3));
  if (n > 32) flags.add(piece(4), piece(5), piece(6), piece(7));
  return !flags.any();
}

// As `str_is_plain` of two-byte units, for sixteen units or more.
[[gnu::target("avx2")]] bool two_byte_units_are_plain_avx2(const std::uint16_t *s,
                                                           std::size_t n) noexcept {
  TwoByteUnitFlagsAvx2 flags;
  std::size_t i = 0;
  for (; i + 64 < n; i += 32)
    flags.add(s + i, s + i + 16);
  const std::uint16_t *const last = s + n - 16;
  flags.add(std::min(s + i, last), std::min(s + i + 16, last));
  if (n > 32) flags.add(std::min(s + i + 32, last), last);
  return !flags.any();
}
#endif

} // namespace

template <TextUnit Unit>
template <std::size_t max, class Format>
void BasicTextWriter<Unit>::put_formatted(Format format) {
  if constexpr (sizeof(Unit) == 1) {
    out_.append_by(max, [&](std::uint8_t *at) { return format(reinterpret_cast<char *>(at)); });
  } else {
    char ascii[max];
    put(std::string_view(ascii, format(ascii)));
  }
}

template <TextUnit Unit>
inline Unit *BasicTextWriter<Unit>::start_line(std::string_view end, std::size_t extra) {
  const std::size_t spaces = indent_width(depth_);
  Unit *at = room(end.size() + spaces + extra);
  // `end` is one or two characters: both places are written, the second
  // left to the spaces when it is not part of it.
  at[0] = static_cast<Unit>(end.front());
  at[1] = static_cast<Unit>(end.back());
  return put_spaces(at + end.size(), spaces);
}

template <TextUnit Unit>
inline Unit *BasicTextWriter<Unit>::element_line(Open &top, std::size_t extra) {
  if (top.on_one_line) move_to_block_form(top);
  return start_line(top.count++ != 0 ? ",\n" : "\n", extra);
}

template <TextUnit Unit>
template <std::size_t max, class Format>
void BasicTextWriter<Unit>::put_scalar(Format format) {
  if constexpr (sizeof(Unit) != 1) {
    value_slot(true);
    put_formatted<max>(format);
  } else {
    if (depth_ == 0 || !open_[depth_ - 1].is_array) return put_formatted<max>(format);
    Open &top = open_[depth_ - 1];
    if (top.on_one_line && top.count < kMaxInline) {
      const std::size_t separator = top.count != 0 ? 2 : 0;
      top.element_at[top.count++] = size() + separator - top.start;
      out_.append_by(2 + max, [&](std::uint8_t *room) {
        char *at = reinterpret_cast<char *>(room);
        std::memcpy(at, ", ", 2);
        return separator + format(at + separator);
      });
      return;
    }
    if (top.on_one_line) move_to_block_form(top);
    // The separator's two places are both written, the second left to the
    // spaces or the text when it is the first element's line feed alone.
    const bool first = top.count++ == 0;
    const std::size_t separator = first ? 1 : 2;
    const std::size_t spaces = element_indent(top);
    out_.append_by(2 + spaces + std::max(max, kSpacesSlack<Unit>), [&](std::uint8_t *room) {
      char *line = reinterpret_cast<char *>(room);
      line[0] = first ? '\n' : ',';
      line[1] = '\n';
      return separator + spaces + format(put_spaces(line + separator, spaces));
    });
  }
}

template <TextUnit Unit> void BasicTextWriter<Unit>::write_null() {
  put_scalar<4>([](char *at) {
    std::memcpy(at, "null", 4);
    return std::size_t{4};
  });
}

template <TextUnit Unit> void BasicTextWriter<Unit>::write_bool(bool b) {
  // Spelled without a branch, as true and false mostly come in no order
  // that a branch could learn: a word of either text, the byte past "true"
  // left past its end.
  put_scalar<8>([b](char *at) {
    constexpr std::uint64_t kTrue = word_of("true");
    constexpr std::uint64_t kFalse = word_of("false");
    store_word(at, kFalse ^ ((kFalse ^ kTrue) & (0 - std::uint64_t{b})));
    return std::size_t{5} - b;
  });
}

template <TextUnit Unit> void BasicTextWriter<Unit>::write_uint(std::uint64_t u) {
  put_scalar<20>([u](char *at) { return write_decimal(at, u); });
}

template <TextUnit Unit> void BasicTextWriter<Unit>::write_int(std::int64_t i) {
  // Zero keeps its sign so that it reads back as the signed kind.
  if (i == 0) {
    put_scalar<2>([](char *at) {
      std::memcpy(at, "-0", 2);
      return std::size_t{2};
    });
    return;
  }
  put_scalar<21>([i](char *at) {
    std::size_t length = 0;
    if (i < 0) at[length++] = '-';
    // The magnitude of the smallest value fits only the unsigned type.
    const std::uint64_t magnitude =
        i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return length + write_decimal(at + length, magnitude);
  });
}

template <TextUnit Unit> void BasicTextWriter<Unit>::write_float(double d) {
  if (std::isnan(d)) [[unlikely]] {
    value_slot(true);
    put("NaN");
    return;
  }
  if (std::isinf(d)) [[unlikely]] {
    value_slot(true);
    put(d < 0 ? "-inf" : "inf");
    return;
  }
  put_scalar<kMaxFloatText + kFloatTextSlack>([d](char *at) { return positional_float(at, d); });
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_str(std::string_view utf8) requires std::same_as<Unit, char> {
  put_str(utf8.data(), utf8.size());
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_str(std::span<const std::uint8_t> latin1) requires(
    !std::same_as<Unit, char>) {
  put_str(latin1.data(), latin1.size());
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_str_with_room_before(
    std::span<const std::uint8_t> latin1) requires(!std::same_as<Unit, char>) {
  const std::size_t n = latin1.size();
  if (n - 1 < 16 && ends_plain(latin1.data(), n)) {
    value_slot(true);
    if constexpr (sizeof(Unit) == 1 && std::endian::native == std::endian::little) {
      out_.append_by(n + 2 + 8, [&](std::uint8_t *at) {
        at[0] = '"';
        copy_short_with_room_before(at + 1, latin1.data(), n);
        at[n + 1] = '"';
        return n + 2;
      });
    } else {
      Unit *at = room(n + 2);
      at[0] = '"';
      copy_units(at + 1, latin1.data(), n);
      at[n + 1] = '"';
    }
    return;
  }
  put_str(latin1.data(), n);
}

template <TextUnit Unit>
bool BasicTextWriter<Unit>::write_str(std::span<const std::uint16_t> units) requires(sizeof(Unit) >=
                                                                                     2) {
  return put_str(units.data(), units.size());
}

template <TextUnit Unit>
bool BasicTextWriter<Unit>::write_str(std::span<const std::uint32_t> units) requires(sizeof(Unit) >=
                                                                                     4) {
  return put_str(units.data(), units.size());
}

template <TextUnit Unit>
template <class In>
bool BasicTextWriter<Unit>::put_str(const In *s, std::size_t n) {
  value_slot(true);
  return put_quoted(s, n);
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_bytes(std::span<const std::uint8_t> bytes) {
  value_slot(false);
  put("b64#");
  const std::size_t length = base64_size(bytes.size());
  if constexpr (sizeof(Unit) == 1) {
    write_base64(reinterpret_cast<char *>(room(length)), bytes.data(), bytes.size());
  } else {
    std::string ascii(length, '\0');
    write_base64(ascii.data(), bytes.data(), bytes.size());
    put(ascii);
  }
}

void OpenFrames::add() {
  if (far_.empty() && made_ < kNearFrames) {
    near_[made_++] = {};
    return;
  }
  if (far_.empty()) far_.assign(near_.begin(), near_.end());
  far_.emplace_back();
  frames_ = far_.data();
  ++made_;
}

template <TextUnit Unit>
OpenContainer &BasicTextWriter<Unit>::push(bool is_array, bool on_one_line) {
  Open &frame = open_.enter(depth_++);
  frame.is_array = is_array;
  frame.on_one_line = on_one_line;
  frame.count = 0;
  if (__builtin_mul_overflow(indent_, depth_, &frame.spaces)) [[unlikely]]
    frame.spaces = SIZE_MAX;
  return frame;
}

template <TextUnit Unit> void BasicTextWriter<Unit>::begin_array(std::size_t size) {
  value_slot(false);
  put("[");
  push(true, size <= kMaxInline).start = this->size();
}

template <TextUnit Unit> void BasicTextWriter<Unit>::end_array() {
  const Open &closed = open_[--depth_];
  if (!closed.on_one_line && closed.count != 0) {
    put_line("\n");
  }
  put("]");
}

template <TextUnit Unit> void BasicTextWriter<Unit>::begin_object() {
  value_slot(false);
  put("{");
  push(false, false);
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key(std::string_view utf8) requires std::same_as<Unit, char> {
  put_key(utf8.data(), utf8.size(), is_bare_key(utf8.data(), utf8.size()));
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key(std::span<const std::uint8_t> latin1) requires(
    !std::same_as<Unit, char>) {
  put_key(latin1.data(), latin1.size(), is_bare_key(latin1.data(), latin1.size()));
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key_with_room_before(
    std::span<const std::uint8_t> latin1) requires(!std::same_as<Unit, char>) {
  put_key(latin1.data(), latin1.size(), is_bare_key_with_room_before(latin1.data(), latin1.size()));
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key(std::span<const std::uint16_t> units) requires(sizeof(Unit) >=
                                                                                     2) {
  put_key(units.data(), units.size(), is_bare_key(units.data(), units.size()));
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key(std::span<const std::uint32_t> units) requires(sizeof(Unit) >=
                                                                                     4) {
  put_key(units.data(), units.size(), is_bare_key(units.data(), units.size()));
}

// A bare key is written with its separator, indentation and colon in one
// piece of room, and so is a short quoted one whose bytes go out as they
// are (keys such as "@id", "Content-Type" or a date).
template <TextUnit Unit>
template <class In>
inline void BasicTextWriter<Unit>::put_key(const In *key, std::size_t n, bool bare) {
  Open &top = open_[depth_ - 1];
  const bool first = top.count++ == 0;
  const std::size_t spaces = element_indent(top);
  // The separator's two places are both written, the second left to the
  // spaces or the key when it is the first entry's line feed alone.
  const auto line = [&](std::size_t quotes) {
    const std::size_t separator = first ? 1 : 2;
    Unit *at = room(separator + spaces + n + quotes + 2 + kSpacesSlack<Unit>);
    at[0] = first ? '\n' : ';';
    at[1] = '\n';
    return put_spaces(at + separator, spaces);
  };
  const auto colon = [this](Unit *at) {
    at[0] = ':';
    at[1] = ' ';
    unroom(kSpacesSlack<Unit>);
  };
  if (bare) [[likely]] {
    colon(copy_units(line(0), key, n));
    return;
  }
  if constexpr (sizeof(In) == 1) {
    if (n < 16 && is_plain_short(key, n)) {
      Unit *at = line(2);
      at[0] = '"';
      at = copy_units(at + 1, key, n);
      at[0] = '"';
      colon(at + 1);
      return;
    }
  }
  put_line(first ? "\n" : ";\n");
  put_quoted(key, n);
  put(": ");
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_str_gap() requires std::same_as<Unit, std::uint8_t> {
  value_slot(true);
  gaps_.push_back(size());
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key_gap() requires std::same_as<Unit, std::uint8_t> {
  put_line(open_[depth_ - 1].count++ != 0 ? ";\n" : "\n");
  gaps_.push_back(size());
  put(": ");
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key_text(std::span<const std::uint16_t> units) requires(
    sizeof(Unit) >= 2) {
  put_key_text(units.data(), units.size());
}

template <TextUnit Unit>
void BasicTextWriter<Unit>::write_key_text(std::span<const std::uint32_t> units) requires(
    sizeof(Unit) >= 4) {
  put_key_text(units.data(), units.size());
}

template <TextUnit Unit>
template <class In>
void BasicTextWriter<Unit>::put_key_text(const In *key, std::size_t n) {
  if (is_bare_key(key, n))
    copy_units(room(n), key, n);
  else
    put_quoted(key, n);
}

template <TextUnit Unit> void BasicTextWriter<Unit>::end_object() {
  if (open_[--depth_].count != 0) {
    put_line(";\n");
  }
  put("}");
}

template <TextUnit Unit> void BasicTextWriter<Unit>::new_element_line(Open &top) {
  element_line(top, kSpacesSlack<Unit>);
  unroom(kSpacesSlack<Unit>);
}

template <TextUnit Unit> void BasicTextWriter<Unit>::move_to_block_form(Open &top) {
  top.on_one_line = false;
  const std::size_t count = top.count;
  if (count == 0) return;
  const std::span<const Unit> written = units().subspan(top.start);
  const std::vector<Unit> held(written.begin(), written.end());
  unroom(held.size());
  const std::span<const Unit> elements(held);
  std::array<std::size_t, kMaxInline> moved_to;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = top.element_at[i];
    const std::size_t to = i + 1 < count ? top.element_at[i + 1] - 2 : held.size();
    put_line(i != 0 ? ",\n" : "\n");
    moved_to[i] = size();
    put_units(elements.subspan(from, to - from));
  }
  // Strings held apart move with the elements they stand in, which are the
  // last of them.
  for (auto gap = gaps_.rbegin(); gap != gaps_.rend() && *gap >= top.start; ++gap) {
    const std::size_t at = *gap - top.start;
    std::size_t i = count - 1;
    while (top.element_at[i] > at)
      --i;
    *gap = moved_to[i] + (at - top.element_at[i]);
  }
}

void throw_unaddressable_indent() {
  throw std::length_error("pretty_print: indentation exceeds the addressable size");
}

template <TextUnit Unit> void BasicTextWriter<Unit>::put_line(std::string_view end) {
  start_line(end, kSpacesSlack<Unit>);
  unroom(kSpacesSlack<Unit>);
}

// Room for the worst case, every unit escaped, is taken at once and the
// rest given back. Units are copied sixty-four bytes at a time while none
// needs an escape (or is a surrogate), else sixteen at a time up to the
// first that does; at the end, sixteen bytes that overlap, or eight and then
// one at a time.
template <TextUnit Unit>
template <class In>
bool BasicTextWriter<Unit>::put_quoted(const In *s, std::size_t n) {
  const std::size_t most = 2 * n + 2;
  Unit *const start = room(most);
  Unit *at = start;
  *at++ = '"';
  bool text = true;
  std::size_t i = 0;
  auto put_unit = [&] {
    text &= !is_surrogate(s[i]);
    at = put_escaped(at, s[i++]);
  };
  if constexpr (sizeof(In) == 1) {
    if (n < 16 && is_plain_short(s, n)) {
      at = copy_units(at, s, n);
      i = n;
    }
  }
#if defined(BRELM_AVX2_PLAIN_BLOCKS)
  // The wider vectors take the run up to the first block that needs a look,
  // called from here rather than from the loop below, whose registers would
  // have to outlast the call.
  if constexpr (sizeof(Unit) == 1 && sizeof(In) == 1) {
    if (n - i >= kBlockUnits<In> && kHasAvx2) {
      const std::size_t plain =
          copy_plain_blocks_avx2(reinterpret_cast<std::uint8_t *>(at),
                                 reinterpret_cast<const std::uint8_t *>(s + i), n - i);
      at += plain;
      i += plain;
    }
  }
#endif
  while (n - i >= kVectorLanes<In>) {
    if (n - i >= kBlockUnits<In> && copy_plain_block(at, s + i)) {
      at += kBlockUnits<In>;
      i += kBlockUnits<In>;
      continue;
    }
    // A block that needs a look, or what is left short of one, goes
    // sixteen bytes at a time.
    const std::size_t block_end = i + kBlockUnits<In>;
    do {
      const std::size_t clean = copy_to_first_look(at, s + i);
      at += clean;
      i += clean;
      if (clean != kVectorLanes<In>) put_unit();
    } while (i < block_end && n - i >= kVectorLanes<In>);
  }
  // A tail of a longer string: its last sixteen bytes, when none needs a
  // look, are copied over the units before it, already copied as they are.
  if (i != n && n >= kVectorLanes<In>) {
    UnitVector<In> last;
    std::memcpy(&last, s + n - kVectorLanes<In>, 16);
    if (first_look<In>(last) == kVectorLanes<In>) {
      at =
          copy_units(at - (kVectorLanes<In> - (n - i)), s + n - kVectorLanes<In>, kVectorLanes<In>);
      i = n;
    }
  }
  if (n - i >= kLanes<In>) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if (needs_a_look<In>(word) == 0) {
      at = copy_units(at, s + i, kLanes<In>);
      i += kLanes<In>;
    }
  }
  while (i < n)
    put_unit();
  *at++ = '"';
  unroom(most - static_cast<std::size_t>(at - start));
  return text;
}

// Sixteen bytes at a time, the last sixteen overlapping the ones before,
// their flags gathered and tested once at the end; with SSE2, two-byte
// units thirty-two bytes and four-byte units sixty-four bytes at a time,
// the last piece likewise, or in a string of fewer than sixteen units
// pieces that overlap each other. A string of fewer units than sixteen
// bytes hold as two words that overlap, or a unit at a time when it is
// shorter than a word.
template <class In> bool str_is_plain(std::span<const In> units) noexcept {
  const In *s = units.data();
  const std::size_t n = units.size();
#if defined(__SSE2__)
  // The last thirty-two units, or all of fewer, are taken as pieces that
  // overlap, eight of four-byte units and two or four of two-byte ones,
  // so that no loop's count waits on a length that strings mostly have in
  // no order; where AVX2 runs, units from thirty-two bytes on as twice as
  // many pieces of twice the width.
  if constexpr (std::same_as<In, std::uint16_t>) {
#if defined(BRELM_AVX2_PLAIN_BLOCKS)
    if (n >= 2 * kVectorLanes<In> && kHasAvx2) return two_byte_units_are_plain_avx2(s, n);
#endif
    if (n >= kVectorLanes<In>) {
      TwoByteUnitFlags flags;
      std::size_t i = 0;
      for (; i + 32 < n; i += 16)
        flags.add(s + i, s + i + 8);
      const auto piece = [s, n, i](std::size_t k) { return s + i + std::min(8 * k, n - i - 8); };
      flags.add(piece(0), piece(1));
      if (n > 16) flags.add(piece(2), piece(3));
      return !flags.any();
    }
  }
  if constexpr (std::same_as<In, std::uint32_t>) {
#if defined(BRELM_AVX2_PLAIN_BLOCKS)
    if (n >= 8 * kVectorLanes<In> && kHasAvx2) return four_byte_units_are_plain_avx2(s, n);
#endif
    if (n >= kVectorLanes<In>) {
      FourByteUnitFlags flags;
      std::size_t i = 0;
      for (; i + 32 < n; i += 16)
        flags.add(s + i, s + i + 4, s + i + 8, s + i + 12);
      const auto piece = [s, n, i](std::size_t k) { return s + i + std::min(4 * k, n - i - 4); };
      flags.add(piece(0), piece(1), piece(2), piece(3));
      flags.add(piece(4), piece(5), piece(6), piece(7));
      return !flags.any();
    }
  }
#endif
  if (n < kVectorLanes<In>) {
    if (n < kLanes<In>)
      return std::ranges::none_of(units, [](In unit) {
        return unit_value(unit) < 0x0E || unit == '"' || unit == '\\' || is_surrogate(unit);
      });
    std::uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - kLanes<In>, 8);
    return (needs_a_look<In>(head) | needs_a_look<In>(tail)) == 0;
  }
  const auto lanes_at = [s](std::size_t at) {
    UnitVector<In> lanes;
    std::memcpy(&lanes, s + at, 16);
    return flagged_lanes<In>(lanes);
  };
  UnitVector<In> flagged = lanes_at(n - kVectorLanes<In>);
  for (std::size_t i = 0; i + kVectorLanes<In> < n; i += kVectorLanes<In>)
    flagged |= lanes_at(i);
  std::uint64_t halves[2];
  std::memcpy(halves, &flagged, 16);
  return (halves[0] | halves[1]) == 0;
}

bool str_is_plain_with_room_before(std::span<const std::uint16_t> units) noexcept {
  const std::size_t n = units.size();
#if defined(__SSE2__)
  if (n - 1 < 15) {
    // The lanes of the last sixteen units kept are those from the first;
    // the others become a unit that needs no look.
    static constexpr auto kKept = [] {
      std::array<std::uint16_t, 32> lanes{};
      for (std::size_t i = 16; i < 32; ++i)
        lanes[i] = 0xFFFF;
      return lanes;
    }();
    const auto load = [](const std::uint16_t *at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    };
    const auto kept = [&](std::size_t half) {
      const __m128i mask = load(kKept.data() + n + 8 * half);
      return _mm_or_si128(_mm_and_si128(mask, load(units.data() + n - 16 + 8 * half)),
                          _mm_andnot_si128(mask, _mm_set1_epi16(0x0100)));
    };
    TwoByteUnitFlags flags;
    flags.add(kept(0), kept(1));
    return !flags.any();
  }
#endif
  return str_is_plain(units);
}

template <class In> bool key_is_bare(std::span<const In> units) noexcept {
  return is_bare_key(units.data(), units.size());
}

template bool str_is_plain(std::span<const std::uint16_t>) noexcept;
template bool str_is_plain(std::span<const std::uint32_t>) noexcept;
template bool key_is_bare(std::span<const std::uint16_t>) noexcept;
template bool key_is_bare(std::span<const std::uint32_t>) noexcept;

template class BasicTextWriter<char>;
template class BasicTextWriter<std::uint8_t>;
template class BasicTextWriter<std::uint16_t>;
template class BasicTextWriter<std::uint32_t>;

} // namespace brelm::text

namespace brelm {

namespace {

// The writer recurses once per level, as the value does; a `Value` has no
// depth limit of its own.
void write_value(text::TextWriter &writer, const Value &value) {
  switch (value.kind()) {
  case Kind::Null:
    return writer.write_null();
  case Kind::Bool:
    return writer.write_bool(value.as<bool>());
  case Kind::UInt:
    return writer.write_uint(value.as<std::uint64_t>());
  case Kind::Int:
    return writer.write_int(value.as<std::int64_t>());
  case Kind::Float:
    return writer.write_float(value.as<double>());
  case Kind::Str:
    return writer.write_str(value.as<std::string>());
  case Kind::Bytes:
    return writer.write_bytes(value.as<Bytes>());
  case Kind::Array:
    writer.begin_array(value.as<Array>().size());
    for (const Value &item : value.as<Array>())
      write_value(writer, item);
    return writer.end_array();
  case Kind::Object:
    writer.begin_object();
    for (const auto &[key, item] : value.as<Object>()) {
      writer.write_key(key);
      write_value(writer, item);
    }
    return writer.end_object();
  }
}

} // namespace

std::string pretty_print(const Value &value, std::size_t indent) {
  text::TextWriter writer(indent);
  write_value(writer, value);
  return std::string(writer.text());
}

} // namespace brelm
