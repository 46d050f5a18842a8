// A growable byte buffer for the encoder's hot path: appends never
// zero-fill, growth is geometric, and the check for room is inline while the
// growth itself stays out of line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

namespace brelm {

// Copies `n` bytes. Most keys and strings are short, and a run of up to 32
// bytes is copied here in two overlapping pieces of fixed size, or below
// four bytes as its first, middle and last, instead of a library call.
inline void copy_bytes(std::uint8_t *to, const void *from, std::size_t n) noexcept {
  const auto *src = static_cast<const std::uint8_t *>(from);
  const auto overlapping = [&]<std::size_t Piece>() {
    std::uint8_t head[Piece], tail[Piece];
    std::memcpy(head, src, Piece);
    std::memcpy(tail, src + n - Piece, Piece);
    std::memcpy(to, head, Piece);
    std::memcpy(to + n - Piece, tail, Piece);
  };
  if (n > 32) {
    std::memcpy(to, src, n);
  } else if (n >= 16) {
    overlapping.template operator()<16>();
  } else if (n >= 8) {
    overlapping.template operator()<8>();
  } else if (n >= 4) {
    overlapping.template operator()<4>();
  } else if (n != 0) {
    to[0] = src[0];
    to[n / 2] = src[n / 2];
    to[n - 1] = src[n - 1];
  }
}

class ByteBuffer {
public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { grow(capacity); }
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;
  ByteBuffer(ByteBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer &operator=(ByteBuffer &&other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  // Most buffers destroyed on the encoding path were moved from.
  ~ByteBuffer() {
    if (data_ != nullptr) std::free(data_);
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t *data() const noexcept { return data_; }
  std::span<const std::uint8_t> view() const noexcept { return {data_, size_}; }

  // Returns room for exactly `n` more bytes, which the caller must fill.
  std::uint8_t *extend(std::size_t n) {
    if (n > capacity_ - size_) [[unlikely]]
      grow(n);
    std::uint8_t *at = data_ + size_;
    size_ += n;
    return at;
  }
  // Makes room for `n` more bytes without adding any.
  void reserve(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
  }
  // Lets `fill` write up to `most` bytes at the end and keeps the count it
  // returns. The size is read once and set once: a count kept in the buffer
  // across the byte stores would be loaded back after them, as bytes may
  // alias it, and every append would wait for the one before.
  template <class Fill> void append_by(std::size_t most, Fill &&fill) {
    const std::size_t size = size_;
    if (most > capacity_ - size) [[unlikely]]
      grow(most);
    size_ = size + fill(data_ + size);
  }
  void push(std::uint8_t byte) { *extend(1) = byte; }
  void append(const void *bytes, std::size_t n) {
    if (n != 0) std::memcpy(extend(n), bytes, n);
  }
  void append(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  // Shrinks to `n` bytes (n <= size); used to roll back a refused value.
  void truncate(std::size_t n) noexcept { size_ = n; }

private:
  [[gnu::noinline]] void grow(std::size_t needed) {
    std::size_t wanted = capacity_ < 64 ? 64 : capacity_;
    while (wanted - size_ < needed) {
      if (wanted > SIZE_MAX / 2) throw std::bad_alloc();
      wanted *= 2;
    }
    auto *bigger = static_cast<std::uint8_t *>(std::realloc(data_, wanted));
    if (bigger == nullptr) throw std::bad_alloc();
    data_ = bigger;
    capacity_ = wanted;
  }

  std::uint8_t *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

} // namespace brelm
