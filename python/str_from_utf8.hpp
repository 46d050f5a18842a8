// Building a str from UTF-8 that is already known to be valid, straight into
// a string of its final width and length, so that no pass re-checks it.
#pragma once

#include "frame.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace brelm::py {

// Decodes validated UTF-8 into code units of the string's width. ASCII runs
// are widened eight bytes at a time.
template <class Unit> void widen(std::string_view utf8, Unit *out) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const auto *p = reinterpret_cast<const std::uint8_t *>(utf8.data());
  const auto *const end = p + utf8.size();
  while (p != end) {
    std::uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & kHighBits) == 0)) {
      for (int i = 0; i < 8; ++i)
        out[i] = static_cast<Unit>(p[i]);
      p += 8;
      out += 8;
      continue;
    }
    const std::uint32_t lead = *p;
    std::uint32_t code;
    if (lead < 0x80) {
      code = lead;
      p += 1;
    } else if (lead < 0xE0) {
      code = (lead & 0x1F) << 6 | (p[1] & 0x3Fu);
      p += 2;
    } else if (lead < 0xF0) {
      code = (lead & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      p += 3;
    } else {
      code = (lead & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      p += 4;
    }
    *out++ = static_cast<Unit>(code);
  }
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
  void *data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
  case PyUnicode_1BYTE_KIND:
    if (widest < 0x80)
      std::memcpy(data, utf8.data(), utf8.size());
    else
      widen(utf8, static_cast<Py_UCS1 *>(data));
    break;
  case PyUnicode_2BYTE_KIND:
    widen(utf8, static_cast<Py_UCS2 *>(data));
    break;
  default:
    widen(utf8, static_cast<Py_UCS4 *>(data));
    break;
  }
  return text;
}

} // namespace brelm::py
