#include "wire.hpp"

#include <xxhash.h>

namespace brelm {

std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept {
  return XXH64(bytes.data(), bytes.size(), 0);
}

} // namespace brelm
