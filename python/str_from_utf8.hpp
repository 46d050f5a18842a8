// Building a str from UTF-8 that is already known to be valid, straight into
// a string of its final width and length, so that no pass re-checks it.
#pragma once

#include "frame.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Decodes validated UTF-8 into code units of the string's width. Words of
// ASCII are widened whole; other bytes one at a time without a branch, so
// mixed scripts and lengths cost no mispredictions: every byte stores the
// code point so far into its character's unit, and the character's last byte
// leaves it whole. A word of ASCII cannot start inside a character, whose
// next byte would be a continuation.
template <class Unit> void widen(std::string_view utf8, Unit *out) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const auto *p = reinterpret_cast<const std::uint8_t *>(utf8.data());
  const auto *const end = p + utf8.size();
  std::size_t written = 0;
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

// A new str of `chars` code points decoded from `utf8`, none above `widest`,
// which must be the largest one's width class (127, 255, 0xFFFF or
// 0x10FFFF) so that the string is in its canonical form. Null with the
// exception set when it cannot be created.
inline PyObject *str_from_utf8(std::string_view utf8, Py_ssize_t chars, Py_UCS4 widest) {
  PyObject *text = PyUnicode_New(chars, widest);
  if (text == nullptr) {
    raise_creation_failure();
    return nullptr;
  }
  // A new str is compact: its characters follow a header whose size depends
  // only on whether it is ASCII, and their width follows from `widest`.
  // Asking the str instead reads the flags it was just given, which waits
  // for the stores that wrote them.
  if (widest < 0x80) {
    std::memcpy(reinterpret_cast<PyASCIIObject *>(text) + 1, utf8.data(), utf8.size());
    return text;
  }
  void *data = reinterpret_cast<PyCompactUnicodeObject *>(text) + 1;
  if (widest <= 0xFF)
    widen(utf8, static_cast<Py_UCS1 *>(data));
  else if (widest <= 0xFFFF)
    widen(utf8, static_cast<Py_UCS2 *>(data));
  else
    widen(utf8, static_cast<Py_UCS4 *>(data));
  return text;
}

} // namespace brelm::py
