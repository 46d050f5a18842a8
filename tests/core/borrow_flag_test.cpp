/*
 * Checks that a flag has at most one holder at a time, whether taken by hand or through the scoped
 * Borrow, on one thread, across an exception and among eight competing threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "borrow_flag.hpp"

namespace brelm::py {
namespace {

TEST(BorrowFlag, SecondTakeFailsUntilReleased) {
  BorrowFlag flag;
  EXPECT_FALSE(flag.taken());
  EXPECT_TRUE(flag.try_take());
  EXPECT_TRUE(flag.taken());
  EXPECT_FALSE(flag.try_take());
  flag.release();
  EXPECT_FALSE(flag.taken());
  EXPECT_TRUE(flag.try_take());
}

TEST(BorrowFlag, ScopeReleasesOnlyWhatItTook) {
  BorrowFlag flag;
  {
    Borrow outer(flag);
    ASSERT_TRUE(outer.held());
    {
      // A re-entrant call fails at once and must not free the outer hold.
      Borrow inner(flag);
      EXPECT_FALSE(inner.held());
    }
    EXPECT_TRUE(flag.taken());
  }
  EXPECT_FALSE(flag.taken());
}

TEST(BorrowFlag, ReleasedOnEveryExit) {
  BorrowFlag flag;
  auto fails = [&] {
    Borrow borrow(flag);
    throw std::runtime_error("body failed");
  };
  EXPECT_THROW(fails(), std::runtime_error);
  EXPECT_FALSE(flag.taken());
}

TEST(BorrowFlag, ExactlyOneOfManyThreadsHoldsIt) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  BorrowFlag flag;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wins{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        Borrow borrow(flag);
        if (!borrow.held())
          continue;
        // fetch_add returns the count before the addition, so non-zero means another thread is
        // inside too.
        if (holders.fetch_add(1) != 0)
          overlaps.fetch_add(1);
        wins.fetch_add(1);
        // Lowered while borrow still holds the flag; after the release, the next holder could see
        // a stale count and report a false overlap.
        holders.fetch_sub(1);
      }
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  // How many rounds win depends on scheduling, but with no win the overlap check would prove
  // nothing.
  EXPECT_GT(wins.load(), 0);
  EXPECT_FALSE(flag.taken());
}

} // namespace
} // namespace brelm::py
