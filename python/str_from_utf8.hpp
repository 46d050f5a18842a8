// Building a str from UTF-8 that is already known to be valid, straight into
// a string of its final width and length, so that no pass re-checks it.
#pragma once

#include "byte_buffer.hpp"
#include "frame.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <tmmintrin.h>
#endif

namespace brelm::py {

// What one byte of well-formed UTF-8 adds to the character it belongs to:
// its payload bits (0x7F shifted right by its leading ones), and whether it
// continues a character rather than starting one. Looked up rather than
// counted, since x86-64 need not count leading bits in one instruction.
struct Utf8ByteParts {
  std::array<std::uint8_t, 256> payload;
  std::array<std::uint8_t, 256> continues;
};

inline constexpr Utf8ByteParts kUtf8ByteParts = [] {
  Utf8ByteParts parts{};
  for (std::size_t b = 0; b < 256; ++b) {
    const int ones = std::countl_one(static_cast<std::uint8_t>(b));
    parts.payload[b] = static_cast<std::uint8_t>(b & (0x7Fu >> ones));
    parts.continues[b] = ones == 1;
  }
  return parts;
}();

#if defined(__SSE2__)
// The units of sixteen lanes of text of two-byte code units, which holds
// characters of one to three bytes. Such a character's code point is made
// from its own byte and the two after it whatever its length, so sixteen are
// made at once, one at every byte, given the bytes and those one and two
// lanes on; the ones made where characters start are the ones to keep.
struct Ucs2Lanes {
  __m128i low;
  __m128i high;
  unsigned starts;
};

[[gnu::always_inline]] inline Ucs2Lanes make_ucs2_lanes(__m128i bytes, __m128i next,
                                                        __m128i after_next) noexcept {
  const auto zero = _mm_setzero_si128();
  const auto payload = _mm_set1_epi16(0x3F);
  const auto code_points = [&](__m128i lead, __m128i second, __m128i third) {
    const auto second_bits = _mm_and_si128(second, payload);
    const auto two_bytes =
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x1F)), 6), second_bits);
    const auto three_bytes =
        _mm_or_si128(_mm_slli_epi16(lead, 12),
                     _mm_or_si128(_mm_slli_epi16(second_bits, 6), _mm_and_si128(third, payload)));
    const auto is_three = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xDF));
    const auto is_ascii = _mm_cmplt_epi16(lead, _mm_set1_epi16(0x80));
    const auto wide =
        _mm_or_si128(_mm_and_si128(is_three, three_bytes), _mm_andnot_si128(is_three, two_bytes));
    return _mm_or_si128(_mm_and_si128(is_ascii, lead), _mm_andnot_si128(is_ascii, wide));
  };
  // As signed bytes, continuations (0x80..0xBF) are the least.
  return {code_points(_mm_unpacklo_epi8(bytes, zero), _mm_unpacklo_epi8(next, zero),
                      _mm_unpacklo_epi8(after_next, zero)),
          code_points(_mm_unpackhi_epi8(bytes, zero), _mm_unpackhi_epi8(next, zero),
                      _mm_unpackhi_epi8(after_next, zero)),
          static_cast<unsigned>(
              _mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xBF)))))};
}

// Sixteen ASCII bytes are only widened; true when the block is that.
[[gnu::always_inline]] inline bool widen_ascii_block(__m128i bytes, Py_UCS2 *out,
                                                     std::size_t &written) noexcept {
  if (_mm_movemask_epi8(bytes) != 0) return false;
  const auto zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + written), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + written + 8), _mm_unpackhi_epi8(bytes, zero));
  written += 16;
  return true;
}

// Keeps the units of eight lanes that start characters, one store a lane:
// each lane's unit is written where the next character goes, and only a
// start moves past it.
[[gnu::always_inline]] inline void keep_units_lane_by_lane(__m128i units, unsigned starts,
                                                           Py_UCS2 *out,
                                                           std::size_t &written) noexcept {
  alignas(16) std::array<Py_UCS2, 8> made;
  _mm_store_si128(reinterpret_cast<__m128i *>(made.data()), units);
  for (unsigned i = 0; i < 8; ++i) {
    out[written] = made[i];
    written += (starts >> i) & 1;
  }
}

// Decodes the characters that start in sixteen bytes of text of two-byte
// code units. The bytes may start inside a character the block before has
// made whole, and must have two bytes after them, which puts the start of
// the character after any continuation before the end: a unit made at a
// continuation is written where that character goes and is overwritten by
// it.
inline constexpr std::ptrdiff_t kUcs2BlockReach = 18;

inline void widen_block_to_ucs2(const std::uint8_t *p, Py_UCS2 *out,
                                std::size_t &written) noexcept {
  const auto bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  if (widen_ascii_block(bytes, out, written)) return;
  const Ucs2Lanes lanes =
      make_ucs2_lanes(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2)));
  keep_units_lane_by_lane(lanes.low, lanes.starts & 0xFF, out, written);
  keep_units_lane_by_lane(lanes.high, lanes.starts >> 8, out, written);
}

// For each way eight lanes of two-byte units may start characters, the
// byte shuffle that moves the units of those lanes to the front, in order.
inline constexpr auto kUnitShuffles = [] {
  std::array<std::array<std::uint8_t, 16>, 256> shuffles{};
  for (std::size_t starts = 0; starts < shuffles.size(); ++starts) {
    std::size_t kept = 0;
    for (std::uint8_t lane = 0; lane < 8; ++lane) {
      if (((starts >> lane) & 1) == 0) continue;
      shuffles[starts][2 * kept] = static_cast<std::uint8_t>(2 * lane);
      shuffles[starts][2 * kept + 1] = static_cast<std::uint8_t>(2 * lane + 1);
      ++kept;
    }
    for (; kept < 8; ++kept)
      shuffles[starts][2 * kept] = shuffles[starts][2 * kept + 1] = 0x80;
  }
  return shuffles;
}();

// Whether this processor shuffles bytes by a vector of indices and counts
// bits in one instruction each, as nearly every x86-64 made since 2008 does.
inline const bool kShufflesUnits = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}();
#endif

// Decodes validated UTF-8 from `p`, where a character starts, into code
// units of the string's width after the `written` ones. Words of ASCII are
// widened whole; other bytes one at a time without a branch, so mixed
// scripts and lengths cost no mispredictions: every byte stores the code
// point so far into its character's unit, and the character's last byte
// leaves it whole. A word of ASCII cannot start inside a character, whose
// next byte would be a continuation. Inlined, so that a string of one-byte
// units costs no call more than its one walk.
template <class Unit>
[[gnu::always_inline]] inline void widen_from(const std::uint8_t *p, const std::uint8_t *end,
                                              Unit *out, std::size_t written) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::uint32_t code = 0;
  const auto step = [&](std::uint8_t byte) {
    const std::uint32_t continues = kUtf8ByteParts.continues[byte];
    code = (code & (0u - continues)) << 6 | kUtf8ByteParts.payload[byte];
    written += continues ^ 1;
    out[written - 1] = static_cast<Unit>(code);
  };
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & kHighBits) == 0) {
      for (int i = 0; i < 8; ++i)
        out[written + i] = static_cast<Unit>(p[i]);
      written += 8;
    } else {
      for (int i = 0; i < 8; ++i)
        step(p[i]);
    }
  }
  for (; p != end; ++p)
    step(*p);
}

// The words after sixteen-byte blocks start at a character, as the last
// block has made the one it leaves open whole.
inline const std::uint8_t *next_start(const std::uint8_t *p, const std::uint8_t *end) noexcept {
  while (p != end && kUtf8ByteParts.continues[*p] != 0)
    ++p;
  return p;
}

// Decodes validated UTF-8 into code units of the string's width.
template <class Unit> void widen(std::string_view utf8, Unit *out) noexcept {
  const auto *p = reinterpret_cast<const std::uint8_t *>(utf8.data());
  const auto *const end = p + utf8.size();
  std::size_t written = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Unit) == 2) {
    for (; end - p >= kUcs2BlockReach; p += 16)
      widen_block_to_ucs2(p, out, written);
    p = next_start(p, end);
  }
#endif
  widen_from(p, end, out, written);
}

#if defined(__SSE2__)
// Keeps the units of a half block's lanes that start characters, moved to
// the front by one shuffle and stored whole, where the string has room for
// eight more units; near its end, one store a lane.
[[gnu::target("ssse3,popcnt"), gnu::always_inline]] inline void
keep_ucs2_half(__m128i units, unsigned starts, Py_UCS2 *out, std::size_t &written,
               std::size_t chars) noexcept {
  if (chars - written >= 8) {
    const auto shuffle =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(kUnitShuffles[starts].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + written), _mm_shuffle_epi8(units, shuffle));
    written += static_cast<std::size_t>(__builtin_popcount(starts));
    return;
  }
  keep_units_lane_by_lane(units, starts, out, written);
}

// As `widen` into two-byte units of a string of `chars`, without a store for
// a lane that starts no character where the string has room to spare.
[[gnu::target("ssse3,popcnt")]] inline void
widen_to_ucs2_by_shuffles(std::string_view utf8, Py_UCS2 *out, std::size_t chars) noexcept {
  const auto *p = reinterpret_cast<const std::uint8_t *>(utf8.data());
  const auto *const end = p + utf8.size();
  std::size_t written = 0;
  for (; end - p >= kUcs2BlockReach; p += 16) {
    const auto bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    if (widen_ascii_block(bytes, out, written)) continue;
    const Ucs2Lanes lanes =
        make_ucs2_lanes(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2)));
    keep_ucs2_half(lanes.low, lanes.starts & 0xFF, out, written, chars);
    keep_ucs2_half(lanes.high, lanes.starts >> 8, out, written, chars);
  }
  // The last characters, up to sixteen bytes of them, are made by one more
  // block: the text's last sixteen bytes, or all of it when shorter, with
  // zeros past its end. Their units are gathered apart and only as many as
  // the string has left copied in.
  p = next_start(p, end);
  const auto rest = static_cast<std::size_t>(end - p);
  if (rest == 0) return;
  if (rest > 16) {
    widen_from(p, end, out, written);
    return;
  }
  const bool whole = utf8.size() < 16;
  const auto bytes = whole ? detail::load_short_block(p, rest)
                           : _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16));
  const Ucs2Lanes lanes =
      make_ucs2_lanes(bytes, _mm_srli_si128(bytes, 1), _mm_srli_si128(bytes, 2));
  const unsigned starts =
      lanes.starts & (whole ? (1u << rest) - 1 : 0xFFFFu << (16 - rest) & 0xFFFFu);
  alignas(16) std::array<Py_UCS2, 16> units;
  _mm_store_si128(reinterpret_cast<__m128i *>(units.data()),
                  _mm_shuffle_epi8(lanes.low, _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                                                  kUnitShuffles[starts & 0xFF].data()))));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(units.data() + __builtin_popcount(starts & 0xFF)),
                   _mm_shuffle_epi8(lanes.high, _mm_loadu_si128(reinterpret_cast<const __m128i *>(
                                                    kUnitShuffles[starts >> 8].data()))));
  // As many as the string has left, which the block holds all of.
  const std::size_t left = std::min(chars - written, units.size());
  copy_bytes(reinterpret_cast<std::uint8_t *>(out + written), units.data(), 2 * left);
}
#endif

// Two-byte units of a string of `chars`, by shuffles where the processor
// has them.
inline void widen_to_ucs2(std::string_view utf8, Py_UCS2 *out,
                          [[maybe_unused]] std::size_t chars) noexcept {
#if defined(__SSE2__)
  if (kShufflesUnits) {
    widen_to_ucs2_by_shuffles(utf8, out, chars);
    return;
  }
#endif
  widen(utf8, out);
}

// Whether a str of this shape is one the interpreter keeps a single copy
// of, as it does the empty str and each character of Latin-1.
inline bool is_interpreter_str(Py_ssize_t chars, Py_UCS4 widest) noexcept {
  return chars == 0 || (chars == 1 && widest <= 0xFF);
}

// The interpreter's str of the one character of Latin-1 that `utf8` spells:
// one byte, or two whose first holds the character's top two bits.
[[gnu::noinline]] inline PyObject *latin1_str(std::string_view utf8) noexcept {
  const auto lead = static_cast<std::uint8_t>(utf8[0]);
  return PyUnicode_FromOrdinal(
      lead < 0x80 ? lead : (lead & 0x03) << 6 | (static_cast<std::uint8_t>(utf8[1]) & 0x3F));
}

// A new str of `chars` characters, none above `widest`, or null with the
// exception set.
inline PyObject *new_str(Py_ssize_t chars, Py_UCS4 widest) {
  PyObject *text = PyUnicode_New(chars, widest);
  if (text == nullptr) [[unlikely]]
    raise_creation_failure();
  return text;
}

// A str of `chars` code points decoded from `utf8`, none above `widest`,
// which must be the largest one's width class (127, 255, 0xFFFF or
// 0x10FFFF) so that the string is in its canonical form: new, but for the
// interpreter's own strs above, which it gives whatever decodes their bytes.
// Null with the exception set when it cannot be created.
inline PyObject *str_from_utf8(std::string_view utf8, Py_ssize_t chars, Py_UCS4 widest) {
  // A new str is compact: its characters follow a header whose size depends
  // only on whether it is ASCII, and their width follows from `widest`.
  // Asking the str instead reads the flags it was just given, which waits
  // for the stores that wrote them.
  if (widest < 0x80) {
    if (utf8.size() == 1) [[unlikely]]
      return latin1_str(utf8);
    PyObject *text = new_str(chars, widest);
    if (text != nullptr)
      copy_bytes(reinterpret_cast<std::uint8_t *>(reinterpret_cast<PyASCIIObject *>(text) + 1),
                 utf8.data(), utf8.size());
    return text;
  }
  if (chars == 1 && widest <= 0xFF) [[unlikely]]
    return latin1_str(utf8);
  PyObject *text = new_str(chars, widest);
  if (text == nullptr) return nullptr;
  void *data = reinterpret_cast<PyCompactUnicodeObject *>(text) + 1;
  if (widest <= 0xFF)
    widen(utf8, static_cast<Py_UCS1 *>(data));
  else if (widest <= 0xFFFF)
    widen_to_ucs2(utf8, static_cast<Py_UCS2 *>(data), static_cast<std::size_t>(chars));
  else
    widen(utf8, static_cast<Py_UCS4 *>(data));
  return text;
}

} // namespace brelm::py
