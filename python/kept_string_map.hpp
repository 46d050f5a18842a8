// The de-duplication map each thread keeps from its last encoder that
// recorded strings, so that the next one records into tables already
// mapped instead of allocating and regrowing its own.
#pragma once

#include "encoder.hpp"

#include <utility>

namespace brelm::py {

inline constexpr std::size_t kKeptStringMapLimit = std::size_t{4} << 20;
// A small document's tables are as cheap to make again as to keep: only a
// map that regrew past them is kept.
inline constexpr std::size_t kKeptStringMapFloor = std::size_t{4} << 10;
inline thread_local Encoder::StringMap kept_string_map;

// Taken, not borrowed, as the kept buffer is.
inline Encoder::StringMap take_kept_string_map() noexcept {
  return std::exchange(kept_string_map, Encoder::StringMap());
}

// Kept for the next encoder unless it is below the floor or outgrew the
// limit; an encoder without de-duplication leaves the kept one alone.
inline void keep_string_map(Encoder::StringMap strings) noexcept {
  const std::size_t held = strings.capacity_bytes();
  if (held > kKeptStringMapFloor && held <= kKeptStringMapLimit)
    kept_string_map = std::move(strings);
}

} // namespace brelm::py
