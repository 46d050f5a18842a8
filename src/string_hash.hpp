// The one fast hash of string bytes the library's own tables place strings
// by, and the comparison that confirms a match: the encoder's
// de-duplication map, the decoder's dictionary and the module's memory of
// key hashes. Nothing written or read depends on the hash's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brelm {

namespace detail {

template <class Word> Word load_hash_word(const unsigned char *at) noexcept {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t kHashLeft = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kHashRight = 0xC2B2AE3D27D4EB4Full;

[[gnu::noinline]] inline std::uint64_t long_string_seed(const unsigned char *p,
                                                        std::size_t n) noexcept {
  std::uint64_t seed = n;
  const unsigned char *last = p + n - 16;
  for (std::uint64_t position = kHashRight; p < last; p += 16, position += kHashLeft)
    seed += fold(load_hash_word<std::uint64_t>(p) ^ kHashLeft,
                 load_hash_word<std::uint64_t>(p + 8) ^ position);
  return seed;
}

} // namespace detail

// A multiply of two words spreads every byte of them into the low bits a
// table uses. Up to sixteen bytes are two overlapping words, inline; longer
// strings add up, out of line, one such product per sixteen bytes, each told
// apart by its position and none waiting for another, and the last overlaps
// the tail.
[[gnu::always_inline]] inline std::uint32_t string_hash(std::string_view s) noexcept {
  using detail::load_hash_word;
  const std::size_t n = s.size();
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  std::uint64_t seed = n;
  std::uint64_t a = 0, b = 0;
  if (n > 16) {
    seed = detail::long_string_seed(p, n);
    a = load_hash_word<std::uint64_t>(p + n - 16);
    b = load_hash_word<std::uint64_t>(p + n - 8);
  } else if (n >= 8) {
    a = load_hash_word<std::uint64_t>(p);
    b = load_hash_word<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    a = load_hash_word<std::uint32_t>(p);
    b = load_hash_word<std::uint32_t>(p + n - 4);
  } else if (n > 0) {
    a = std::uint64_t{p[0]} << 16 | std::uint64_t{p[n / 2]} << 8 | p[n - 1];
  }
  const std::uint64_t hash = detail::fold(a ^ detail::kHashLeft, b ^ seed ^ detail::kHashRight);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Whether two texts of `size` bytes are equal. Most are short, and up to
// thirty-two bytes they are compared by loads that overlap when shorter, or
// below four bytes by their first, middle and last, instead of a library
// call.
inline bool same_text(const char *a, const char *b, std::size_t size) noexcept {
  const auto differ = [a, b]<class Word>(std::size_t at) {
    Word x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x ^ y;
  };
  if (size > 32) return std::memcmp(a, b, size) == 0;
  if (size >= 16)
    return (differ.template operator()<std::uint64_t>(0) |
            differ.template operator()<std::uint64_t>(8) |
            differ.template operator()<std::uint64_t>(size - 16) |
            differ.template operator()<std::uint64_t>(size - 8)) == 0;
  if (size >= 8)
    return (differ.template operator()<std::uint64_t>(0) |
            differ.template operator()<std::uint64_t>(size - 8)) == 0;
  if (size >= 4)
    return (differ.template operator()<std::uint32_t>(0) |
            differ.template operator()<std::uint32_t>(size - 4)) == 0;
  return size == 0 || (a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1]);
}

} // namespace brelm
