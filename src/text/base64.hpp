// Base64 for byte strings in the text notation: the standard alphabet with
// mandatory "=" padding, no line breaks, and a decoder whose descriptions of
// bad input are part of the parser's messages.
#pragma once

#include "value.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brelm::text {

// Characters `bytes` of input take once encoded.
constexpr std::size_t base64_size(std::size_t bytes) noexcept {
  return (bytes + 2) / 3 * 4;
}

// Writes the Base64 text of [bytes, bytes + size) to `out`, which has room
// for base64_size(size) characters.
void write_base64(char *out, const std::uint8_t *bytes, std::size_t size) noexcept;

// The bytes `text` encodes, or the description of its first fault.
std::expected<Bytes, std::string> decode_base64(std::string_view text);

} // namespace brelm::text
