#include "vorna/base/shared_recursive_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/owned_mutex.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for `done`; false when it never came (the test then
// fails instead of hanging).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether another thread could take the mutex exclusively / shared now.
bool other_thread_gets_exclusive(SharedRecursiveMutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.try_lock();
    if (got) m.unlock();
  }).join();
  return got;
}
bool other_thread_gets_shared(SharedRecursiveMutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.try_lock_shared();
    if (got) m.unlock_shared();
  }).join();
  return got;
}

TEST(SharedRecursiveMutexTest, ReadersHoldItTogether) {
  SharedRecursiveMutex m;
  constexpr int kReaders = 6;
  std::atomic<int> inside{0};
  std::atomic<bool> all_met{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock hold(m);
      inside.fetch_add(1);
      // Each reader stays until every reader is in: only possible when the
      // shared holds overlap.
      if (!eventually([&] { return inside.load() == kReaders; })) all_met = false;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(all_met.load());
  EXPECT_TRUE(other_thread_gets_exclusive(m));
}

TEST(SharedRecursiveMutexTest, HoldsExcludeWhatTheyMust) {
  struct Case {
    const char* name;
    bool exclusive;  // the calling thread's hold
    bool other_exclusive;
    bool other_shared;
  };
  const Case cases[] = {
      {"exclusive hold keeps everyone out", true, false, false},
      {"shared hold admits readers only", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRecursiveMutex m;
    if (c.exclusive) {
      m.lock();
    } else {
      m.lock_shared();
    }
    EXPECT_EQ(other_thread_gets_exclusive(m), c.other_exclusive);
    EXPECT_EQ(other_thread_gets_shared(m), c.other_shared);
    EXPECT_EQ(m.held_exclusively(), c.exclusive);
    EXPECT_TRUE(m.held());
    if (c.exclusive) {
      m.unlock();
    } else {
      m.unlock_shared();
    }
    EXPECT_FALSE(m.held());
    EXPECT_TRUE(other_thread_gets_exclusive(m));
  }
}

TEST(SharedRecursiveMutexTest, BothSidesAreReentrant) {
  SharedRecursiveMutex m;
  {
    std::lock_guard outer(m);
    std::lock_guard inner(m);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    // A shared hold inside the exclusive one is part of it.
    std::shared_lock read(m);
    EXPECT_FALSE(other_thread_gets_shared(m));
  }
  EXPECT_TRUE(other_thread_gets_exclusive(m));
  {
    std::shared_lock outer(m);
    std::shared_lock inner(m);
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    EXPECT_FALSE(other_thread_gets_exclusive(m));
  }
  EXPECT_TRUE(other_thread_gets_exclusive(m));
}

TEST(SharedRecursiveMutexTest, AWaitingWriterStopsNewReadersButNotANestedOne) {
  SharedRecursiveMutex m;
  m.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::lock_guard hold(m);
    written = true;
  });
  // Once the writer waits, a new reader is refused ...
  ASSERT_TRUE(eventually([&] { return !other_thread_gets_shared(m); }));
  EXPECT_FALSE(written.load());
  // ... while the thread that holds it shared takes it again at once.
  m.lock_shared();
  m.unlock_shared();
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(SharedRecursiveMutexTest, RefusesAnUpgradeAndReleasesNotHeld) {
  SharedRecursiveMutex m;
  EXPECT_THROW(m.unlock(), LockOwnershipError);
  EXPECT_THROW(m.unlock_shared(), LockOwnershipError);
  m.lock_shared();
  EXPECT_THROW(m.lock(), LockUpgradeError);
  EXPECT_FALSE(m.try_lock());
  EXPECT_THROW(m.unlock(), LockOwnershipError);
  m.unlock_shared();  // the refusals changed nothing
  EXPECT_FALSE(m.held());
  m.lock();
  std::thread([&] { EXPECT_THROW(m.unlock(), LockOwnershipError); }).join();
  m.unlock();
  EXPECT_TRUE(other_thread_gets_exclusive(m));
}

TEST(SharedRecursiveMutexTest, AnExclusiveHoldLetGoLeavesTheSharedHoldsInsideIt) {
  SharedRecursiveMutex m;
  m.lock();
  m.lock_shared();
  m.unlock();
  EXPECT_FALSE(m.held_exclusively());
  EXPECT_TRUE(m.held());
  EXPECT_FALSE(other_thread_gets_exclusive(m));
  EXPECT_TRUE(other_thread_gets_shared(m));
  m.unlock_shared();
  EXPECT_FALSE(m.held());
  EXPECT_TRUE(other_thread_gets_exclusive(m));
}

// Writers change two plain counters together; readers must never see them
// apart. Under ThreadSanitizer this also shows that the holds order the
// accesses.
TEST(SharedRecursiveMutexTest, ReadersNeverSeeAHalfDoneWrite) {
  SharedRecursiveMutex m;
  long a = 0;
  long b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard hold(m);
        ++a;
        std::lock_guard again(m);
        ++b;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock hold(m);
        std::shared_lock again(m);
        if (a != b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 6000);
  EXPECT_EQ(b, 6000);
}

}  // namespace
}  // namespace vorna
