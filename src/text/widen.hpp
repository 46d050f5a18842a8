// Widening code units sixteen bytes at a time, for the writer's strings and
// the module's layout of a finished text alike.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brelm::text {

#if defined(__SSE2__)
// Widens sixteen bytes of units, as a vector, to units twice or four times
// as wide at `to`. SSE2 interleaves them with zeros, which a portable vector
// conversion, without wider instructions to use, does a unit at a time.
template <class In, class Unit> void widen_16_bytes(__m128i units, Unit *to) noexcept {
  static_assert(sizeof(In) < sizeof(Unit));
  const auto store = [](Unit *at, __m128i wide) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), wide);
  };
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(In) == 2) {
    store(to, _mm_unpacklo_epi16(units, zero));
    store(to + 4, _mm_unpackhi_epi16(units, zero));
  } else {
    const __m128i low = _mm_unpacklo_epi8(units, zero);
    const __m128i high = _mm_unpackhi_epi8(units, zero);
    if constexpr (sizeof(Unit) == 2) {
      store(to, low);
      store(to + 8, high);
    } else {
      store(to, _mm_unpacklo_epi16(low, zero));
      store(to + 4, _mm_unpackhi_epi16(low, zero));
      store(to + 8, _mm_unpacklo_epi16(high, zero));
      store(to + 12, _mm_unpackhi_epi16(high, zero));
    }
  }
}
#endif

// Widens sixteen bytes of units at `from` to units twice or four times as
// wide at `to`.
template <class In, class Unit> void widen_16_bytes(const In *from, Unit *to) noexcept {
  static_assert(sizeof(In) < sizeof(Unit));
#if defined(__SSE2__)
  widen_16_bytes<In>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from)), to);
#else
  for (std::size_t i = 0; i < 16 / sizeof(In); ++i)
    to[i] = from[i];
#endif
}

} // namespace brelm::text
