// The buffer each thread keeps from its last encoding or print, so that the
// next one writes into memory already mapped rather than growing a fresh
// buffer by copies and faulting in its pages: reusing it cut printing a
// 180 kB text of floats from about 1.4 ms to 0.4 ms.
#pragma once

#include "byte_buffer.hpp"

#include <utility>

namespace brelm::py {

inline constexpr std::size_t kKeptBufferLimit = std::size_t{4} << 20;
inline thread_local ByteBuffer kept_buffer;

// The calling thread's slot. Finding it costs a call, so a caller that
// takes the buffer and gives it back finds the slot once.
inline ByteBuffer &kept_buffer_slot() noexcept {
  return kept_buffer;
}

// Taken, not borrowed: a call that starts while another runs (from a
// finalizer or a key's hash) finds no buffer and makes its own.
inline ByteBuffer take_kept_buffer(ByteBuffer &slot = kept_buffer_slot()) noexcept {
  ByteBuffer buffer = std::move(slot);
  buffer.truncate(0);
  return buffer;
}

// Kept for the next call unless it outgrew the limit.
inline void keep_buffer(ByteBuffer &&buffer, ByteBuffer &slot = kept_buffer_slot()) noexcept {
  if (buffer.capacity() <= kKeptBufferLimit) slot = std::move(buffer);
}

} // namespace brelm::py
