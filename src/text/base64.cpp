#include "text/base64.hpp"

#include <array>
#include <cstdint>
#include <format>

namespace brelm::text {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr auto kBase64Values = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  for (std::uint8_t i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}();

} // namespace

void write_base64(char *out, const std::uint8_t *bytes, std::size_t size) noexcept {
  std::size_t i = 0;
  for (; size - i >= 3; i += 3, out += 4) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    out[2] = kBase64Alphabet[(v >> 6) & 0x3F];
    out[3] = kBase64Alphabet[v & 0x3F];
  }
  if (size - i == 0) return;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (size - i == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out[0] = kBase64Alphabet[v >> 18];
  out[1] = kBase64Alphabet[(v >> 12) & 0x3F];
  out[2] = size - i == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
  out[3] = '=';
}

// Checks run in a fixed order so that one input always yields one message:
// symbols left to right (an "=" with anything but "=" after it is a padding
// error), then the count of data symbols (a stray one left over is a length
// error only while no "=" follows; "A===" has a possible length and too much
// padding), then the count of "=", then the spare bits of the last data
// symbol.
std::expected<Bytes, std::string> decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kBase64Values[c] != kNotBase64) continue;
    if (c != '=') {
      return std::unexpected(std::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.find_first_not_of('=', i) != std::string_view::npos) {
      return std::unexpected<std::string>("Invalid padding");
    }
    data_len = i;
    break;
  }
  const std::size_t tail = data_len % 4;
  const std::size_t padding = n - data_len;
  if (tail == 1) {
    if (padding != 0) return std::unexpected<std::string>("Invalid padding");
    return std::unexpected(std::format("Invalid input length: {}", n));
  }
  if (padding != (4 - tail) % 4) return std::unexpected<std::string>("Invalid padding");
  if (tail != 0) {
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    const std::uint8_t spare_mask = tail == 2 ? 0x0F : 0x03;
    if ((kBase64Values[last] & spare_mask) != 0) {
      return std::unexpected(std::format("Invalid last symbol {}, offset {}.", last, data_len - 1));
    }
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  auto sym = [&](std::size_t i) -> std::uint32_t {
    return kBase64Values[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  for (; data_len - i >= 4; i += 4) {
    const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (tail >= 2) {
    std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
    if (tail == 3) v |= sym(i + 2) << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

} // namespace brelm::text
