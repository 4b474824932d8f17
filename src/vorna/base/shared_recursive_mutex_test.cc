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

// The order in which threads got in, noted from any of them.
struct EntryOrder {
  std::mutex mutex;
  std::vector<char> order;
  void note(char who) {
    std::lock_guard guard(mutex);
    order.push_back(who);
  }
};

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

// A thread that lets its exclusive hold go and takes it straight back, as a
// chunked pass does between chunks, gets it back only after the threads
// that were waiting then got in: a writer, or every reader.
TEST(SharedRecursiveMutexTest, ReleasingBetweenChunksLetsTheWaitersInFirst) {
  struct Case {
    const char* name;
    int readers;
    int writers;
    bool retake_shared;  // the releasing thread comes back for a shared hold
  };
  const Case cases[] = {
      {"one waiting reader", 1, 0, false},
      {"several waiting readers", 4, 0, false},
      {"a waiting writer", 0, 1, false},
      {"a waiting writer before a shared retake", 0, 1, true},
      {"a waiting writer before the waiting readers and the retake", 3, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRecursiveMutex m;
    std::atomic<int> entered{0};
    std::atomic<int> writer_entered{0};
    std::atomic<int> readers_before_writer{0};
    m.lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < c.writers; ++i) {
      waiters.emplace_back([&] {
        std::lock_guard hold(m);
        readers_before_writer += entered.load() - writer_entered.load();
        ++writer_entered;
        ++entered;
      });
    }
    // The writer waits first, so the readers queue behind it.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(c.writers); }));
    for (int i = 0; i < c.readers; ++i) {
      waiters.emplace_back([&] {
        std::shared_lock hold(m);
        ++entered;
      });
    }
    const auto all = static_cast<std::size_t>(c.readers + c.writers);
    ASSERT_TRUE(eventually([&] { return m.waiting() == all; }));
    m.unlock();
    if (c.retake_shared) {
      m.lock_shared();
    } else {
      m.lock();
    }
    // A writer's turn lets one writer in; the readers queued behind it may
    // then still wait, as they would behind any writer.
    const int expected = c.writers > 0 ? 1 : c.readers;
    EXPECT_GE(entered.load(), expected);
    EXPECT_EQ(writer_entered.load(), c.writers);
    EXPECT_EQ(readers_before_writer.load(), 0);
    if (c.retake_shared) {
      m.unlock_shared();
    } else {
      m.unlock();
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(entered.load(), c.readers + c.writers);
    EXPECT_TRUE(other_thread_gets_exclusive(m));
  }
}

// Until the waiters of the last exclusive hold are in, nobody else takes it
// exclusively, not even by trying.
TEST(SharedRecursiveMutexTest, TheWaitersTurnRefusesATryLock) {
  SharedRecursiveMutex m;
  m.lock();
  std::atomic<bool> let_go{false};
  std::atomic<bool> inside{false};
  std::thread reader([&] {
    std::shared_lock hold(m);
    inside = true;
    ASSERT_TRUE(eventually([&] { return let_go.load(); }));
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  m.unlock();
  // Whether the reader is in yet or only has its turn, the answer is no.
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(other_thread_gets_exclusive(m));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  // A new reader joins the reader that had the turn.
  EXPECT_TRUE(other_thread_gets_shared(m));
  let_go = true;
  reader.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// A yielding hold stands back for a thread that waits through lock,
// whichever came first, but is otherwise a waiting writer: it keeps new
// readers out, and a thread that lets go and comes straight back with lock
// (a chunked pass) gets in only after it.
TEST(SharedRecursiveMutexTest, AYieldingHoldLetsAWaitingLockGoFirst) {
  struct Case {
    const char* name;
    bool plain_first;   // the lock caller starts waiting before the yielding one
    bool plain_waiter;  // false: only the holder comes back, with lock
  };
  const Case cases[] = {
      {"a lock caller waiting before", true, true},
      {"a lock caller waiting after", false, true},
      {"the holder coming back between chunks", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRecursiveMutex m;
    EntryOrder entries;
    const auto note = [&](char who) { entries.note(who); };
    m.lock();
    std::vector<std::thread> waiters;
    const auto start_plain = [&] {
      waiters.emplace_back([&] {
        std::lock_guard hold(m);
        note('L');
      });
    };
    const auto start_yielding = [&] {
      waiters.emplace_back([&] {
        m.lock_yielding();
        note('Y');
        m.unlock();
      });
    };
    if (c.plain_waiter && c.plain_first) start_plain();
    ASSERT_TRUE(eventually([&] { return m.waiting() == waiters.size(); }));
    start_yielding();
    ASSERT_TRUE(eventually([&] { return m.waiting() == waiters.size(); }));
    EXPECT_FALSE(other_thread_gets_shared(m)) << "a yielding waiter still keeps new readers out";
    if (c.plain_waiter && !c.plain_first) start_plain();
    ASSERT_TRUE(eventually([&] { return m.waiting() == waiters.size(); }));
    m.unlock();
    if (!c.plain_waiter) {
      m.lock();  // straight back, as between chunks
      note('H');
      m.unlock();
    }
    for (auto& t : waiters) t.join();
    const std::vector<char> expected = c.plain_waiter ? std::vector<char>{'L', 'Y'} : std::vector<char>{'Y', 'H'};
    EXPECT_EQ(entries.order, expected);
    EXPECT_TRUE(other_thread_gets_exclusive(m));
  }
}

// The turn after a hold holds back the thread that let go and the yielding
// callers, not another lock caller: that one queues as a waiting writer at
// once and, as such, goes in before the yielding waiter that has the turn.
// The yielding waiter is kept from going in by a shared hold that the
// holder took inside its exclusive one and keeps after letting that go.
TEST(SharedRecursiveMutexTest, AnotherLockCallerGoesAheadOfAYieldingWaitersTurn) {
  SharedRecursiveMutex m;
  EntryOrder entries;
  const auto note = [&](char who) { entries.note(who); };
  m.lock();
  m.lock_shared();
  std::thread yielding([&] {
    m.lock_yielding();
    note('Y');
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  m.unlock();  // the turn is the yielding waiter's; the shared hold stays
  EXPECT_FALSE(m.try_lock());
  std::thread plain([&] {
    std::lock_guard hold(m);
    note('L');
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  EXPECT_FALSE(other_thread_gets_shared(m)) << "the waiting writers keep new readers out";
  m.unlock_shared();
  yielding.join();
  plain.join();
  EXPECT_EQ(entries.order, (std::vector<char>{'L', 'Y'}));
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
