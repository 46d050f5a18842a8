// The exclusive-use flag of a class instance: one call holds it at a time and
// a second call, concurrent or re-entrant, fails at once instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace brelm::py {

class BorrowFlag {
public:
  // One compare-and-swap from free to taken.
  bool try_take() noexcept {
    std::uintptr_t expected = kFree;
    return word_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void release() noexcept { word_.store(kFree, std::memory_order_release); }
  bool taken() const noexcept { return word_.load(std::memory_order_relaxed) != kFree; }

private:
  static constexpr std::uintptr_t kFree = 0;
  static constexpr std::uintptr_t kTaken = ~std::uintptr_t{0};
  std::atomic<std::uintptr_t> word_{kFree};
};

// Holds the flag for one scope; `held()` is false when it was already taken.
class Borrow {
public:
  explicit Borrow(BorrowFlag &flag) noexcept : flag_(flag), held_(flag.try_take()) {}
  ~Borrow() {
    if (held_) flag_.release();
  }
  Borrow(const Borrow &) = delete;
  Borrow &operator=(const Borrow &) = delete;
  bool held() const noexcept { return held_; }

private:
  BorrowFlag &flag_;
  bool held_;
};

} // namespace brelm::py
