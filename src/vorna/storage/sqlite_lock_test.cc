/*
 * Exercises the re-entrant lock's timing and ownership rules with real threads and the real clock.
 * Totals belong to the calling thread, so each test reads them on the thread whose use it checks,
 * and helper threads hand theirs back as a result. Times are compared only with loose bounds,
 * while acquisition counts are compared exactly.
 */
#include "vorna/storage/sqlite_lock.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vorna::storage {
namespace {

using Totals = std::tuple<double, double, std::int64_t>;

// Runs `fn` on a fresh thread and waits for it.
template <class Fn>
auto on_other_thread(Fn fn) {
  // The async policy forces a new thread; a deferred call would run on the caller and share its id
  // and its lock levels. get() also passes on an exception thrown by fn.
  return std::async(std::launch::async, fn).get();
}

TEST(InstrumentedRLockTest, AnUnmeasuredThreadHasZeroTotalsHoweverOftenItLocks) {
  InstrumentedRLock lock;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(lock.acquire());
    lock.release();
  }
  EXPECT_EQ(lock.thread_totals(), (Totals{0.0, 0.0, 0}));
}

TEST(InstrumentedRLockTest, NestedAcquisitionsCountOnceAndHoldSpansTheOutermost) {
  InstrumentedRLock lock;
  lock.measure_current_thread();
  ASSERT_TRUE(lock.acquire());
  ASSERT_TRUE(lock.acquire());
  ASSERT_TRUE(lock.acquire(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a hold long enough to see
  lock.release();
  lock.release();
  auto [wait_inner, hold_inner, count_inner] = lock.thread_totals();
  // Two of three levels are back, so depth is 1, and hold time is added only when the last one
  // goes.
  EXPECT_EQ(hold_inner, 0.0);  // the outermost level is still held
  lock.release();
  auto [wait, hold, count] = lock.thread_totals();
  EXPECT_EQ(count, 1);
  // The sleep lasts at least 20 ms; the lower bound leaves room below that.
  EXPECT_GE(hold, 0.015);
  EXPECT_LT(wait, hold);
  EXPECT_FALSE(lock.held_by_current_thread());
  (void)wait_inner;
  (void)count_inner;
}

TEST(InstrumentedRLockTest, AFailedAttemptLeavesTheTotalsUnchanged) {
  InstrumentedRLock lock;
  lock.measure_current_thread();
  ASSERT_TRUE(lock.acquire());
  lock.release();
  const Totals before = lock.thread_totals();

  std::promise<void> held;
  std::promise<void> done;
  std::thread owner([&] {
    lock.acquire();
    held.set_value();
    done.get_future().wait();
    lock.release();
  });
  // Without this wait the attempts below could run before the owner has the lock, and succeed.
  held.get_future().wait();
  EXPECT_FALSE(lock.acquire(false));
  EXPECT_FALSE(lock.acquire(true, 0.01));
  EXPECT_EQ(lock.thread_totals(), before);
  done.set_value();
  owner.join();
  EXPECT_TRUE(lock.acquire(true, 1.0));
  lock.release();
  // The first acquisition and the one after the join; the two failed attempts do not count.
  EXPECT_EQ(std::get<2>(lock.thread_totals()), 2);
}

TEST(InstrumentedRLockTest, AReleaseByANonOwnerIsRefusedAndChangesNothing) {
  InstrumentedRLock lock;
  ASSERT_TRUE(lock.acquire());
  auto [refused, totals] = on_other_thread([&] {
    // Opting in first gives this thread a record, so the refused release is tested against real
    // statistics and not merely a missing record.
    lock.measure_current_thread();
    bool threw = false;
    try {
      lock.release();
    } catch (const LockOwnershipError&) {
      threw = true;
    }
    return std::pair{threw, lock.thread_totals()};
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(totals, (Totals{0.0, 0.0, 0}));
  EXPECT_TRUE(lock.held_by_current_thread());
  lock.release();
  EXPECT_THROW(lock.release(), LockOwnershipError);  // no level left
}

TEST(InstrumentedRLockTest, OptingInWhileHoldingCountsOnlyLaterAcquisitions) {
  InstrumentedRLock lock;
  ASSERT_TRUE(lock.acquire());  // unmeasured level
  lock.measure_current_thread();
  ASSERT_TRUE(lock.acquire());  // counts as outermost: near-zero wait
  lock.release();               // ends the measured hold
  auto after_measured = lock.thread_totals();
  EXPECT_EQ(std::get<2>(after_measured), 1);
  lock.release();  // the level taken before the opt-in records nothing
  EXPECT_EQ(lock.thread_totals(), after_measured);

  lock.measure_current_thread();  // a second opt-in keeps the totals
  EXPECT_EQ(lock.thread_totals(), after_measured);
}

TEST(InstrumentedRLockTest, ThreadsAreMeasuredApart) {
  InstrumentedRLock lock;
  lock.measure_current_thread();
  lock.acquire();
  lock.release();
  auto other = on_other_thread([&] {
    lock.acquire();
    lock.release();
    return lock.thread_totals();
  });
  // Opting in covers one thread and not the lock: this thread used the same lock but never opted
  // in.
  EXPECT_EQ(other, (Totals{0.0, 0.0, 0}));
  EXPECT_EQ(std::get<2>(lock.thread_totals()), 1);
}

TEST(InstrumentedRLockTest, AScopeReleasesWhenAnExceptionPasses) {
  InstrumentedRLock lock;
  EXPECT_THROW(
      {
        LockScope scope(lock);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.held_by_current_thread());
  // Tried from another thread, because the lock is re-entrant: this thread could take it again
  // even if the scope had kept its level.
  EXPECT_TRUE(on_other_thread([&] {
    bool ok = lock.acquire(false);
    if (ok) lock.release();
    return ok;
  }));
}

}  // namespace
}  // namespace vorna::storage
