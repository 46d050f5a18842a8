// The de-duplication map each thread keeps from its last encoder that
// recorded strings, so that the next one records into tables already
// mapped instead of allocating and regrowing its own.
#pragma once

#include "encoder.hpp"

#include <utility>

namespace brelm::py {

inline constexpr std::size_t kKeptStringMapLimit = std::size_t{4} << 20;
inline thread_local Encoder::StringMap kept_string_map;

// The calling thread's slot. Taken, not borrowed, as the kept buffer is:
// an encoder swaps its own empty map into it.
inline Encoder::StringMap &kept_string_map_slot() noexcept {
  return kept_string_map;
}

// Kept for the next encoder unless it outgrew the limit, however small: a
// small document's two tables cost two allocations to make again. An
// encoder without de-duplication holds none and leaves the kept one alone.
inline void keep_string_map(Encoder::StringMap strings) noexcept {
  const std::size_t held = strings.capacity_bytes();
  if (held != 0 && held <= kKeptStringMapLimit) kept_string_map = std::move(strings);
}

} // namespace brelm::py
