#include "wire.hpp"

// The library's own implementation, inlined: most blocks are small, and a
// call into the shared library cost more than hashing them.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace brelm {

std::uint64_t checksum(std::span<const std::uint8_t> bytes) noexcept {
  return XXH64(bytes.data(), bytes.size(), 0);
}

} // namespace brelm
