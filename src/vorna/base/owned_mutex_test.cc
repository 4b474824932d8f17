#include "vorna/base/owned_mutex.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vorna {
namespace {

using std::chrono::duration;

TEST(OwnedRecursiveMutexTest, NestedAcquisitionCountsDepth) {
  OwnedRecursiveMutex m;
  EXPECT_FALSE(m.is_locked());
  m.lock();
  m.lock();
  EXPECT_TRUE(m.try_lock());
  EXPECT_EQ(m.depth(), 3u);
  EXPECT_TRUE(m.held_by_current_thread());
  m.unlock();
  m.unlock();
  EXPECT_TRUE(m.is_locked());
  m.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_FALSE(m.held_by_current_thread());
  EXPECT_EQ(m.depth(), 0u);
}

TEST(OwnedRecursiveMutexTest, ReleaseByANonOwnerIsRefused) {
  OwnedRecursiveMutex m;
  EXPECT_THROW(m.unlock(), LockOwnershipError);  // nobody holds it
  m.lock();
  std::thread([&m] {
    EXPECT_FALSE(m.held_by_current_thread());
    EXPECT_THROW(m.unlock(), LockOwnershipError);
  }).join();
  EXPECT_EQ(m.depth(), 1u);  // the refused release changed nothing
  m.unlock();
  EXPECT_THROW(m.unlock(), LockOwnershipError);
}

TEST(OwnedRecursiveMutexTest, TryLockForGivesUpOrWaits) {
  OwnedRecursiveMutex m;
  m.lock();
  std::thread([&m] {
    EXPECT_FALSE(m.try_lock());
    EXPECT_FALSE(m.try_lock_for(duration<double>(0.02)));
    EXPECT_FALSE(m.try_lock_for(duration<double>(std::nan(""))));
  }).join();

  // A waiter gets the lock once the owner lets go.
  std::promise<void> waiting;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting.set_value();
    got = m.try_lock_for(duration<double>(30.0));
    if (got) m.unlock();
  });
  waiting.get_future().wait();
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got);

  // A negative timeout waits as long as it takes.
  m.lock();
  std::thread forever([&] {
    EXPECT_TRUE(m.try_lock_for(duration<double>(-1.0)));
    EXPECT_EQ(m.depth(), 1u);
    m.unlock();
  });
  m.unlock();
  forever.join();
  EXPECT_FALSE(m.is_locked());
}

TEST(OwnedRecursiveMutexTest, ExcludesOtherThreads) {
  OwnedRecursiveMutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        std::lock_guard outer(m);
        std::lock_guard inner(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_FALSE(m.is_locked());
}

// A hand-over lets a thread that waits in before the owner goes on, and
// gives the owner the lock back at the depth it had; with no one waiting
// it changes nothing. Checked by order: the waiter notes the owner's step
// it got in at.
TEST(OwnedRecursiveMutexTest, AHandOverLetsAWaiterInBeforeTheOwnerGoesOn) {
  OwnedRecursiveMutex m;
  EXPECT_THROW(m.hand_over(), LockOwnershipError);
  m.lock();
  m.lock();
  EXPECT_FALSE(m.others_waiting());
  EXPECT_FALSE(m.hand_over());  // no one waits
  EXPECT_EQ(m.depth(), 2u);

  int step = 0;  // changed only by the thread that holds the lock
  int got_in_at = -1;
  std::thread waiter([&] {
    std::lock_guard guard(m);
    got_in_at = step;
  });
  for (int i = 0; i < 10000 && !m.others_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(m.others_waiting());
  step = 1;
  EXPECT_TRUE(m.hand_over());
  EXPECT_EQ(got_in_at, 1);  // in and out again before the owner went on
  EXPECT_TRUE(m.held_by_current_thread());
  EXPECT_EQ(m.depth(), 2u);
  step = 2;
  m.unlock();
  m.unlock();
  waiter.join();
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace vorna
