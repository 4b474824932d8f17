#include "vorna/base/helper_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/thread.h"

namespace vorna {
namespace {

HelperPool& test_pool() {
  static HelperPool& pool = *new HelperPool("vornatestpool");
  return pool;
}

// Each call's pieces are done once each, by whichever threads came, and
// all of it is done when run (or run_on_helpers) returns: the pieces are
// plain ints written by one thread each and read by the caller afterwards,
// so a helper still writing after the return is a race that
// ThreadSanitizer reports. Calls of both kinds run from several threads at
// once, wanting fewer, as many or more helpers than there are pieces, or
// none, on pools whose ceiling is below, at or above what the calls want
// together, or that have no thread at all.
TEST(HelperPoolTest, EveryPieceIsDoneOnceBeforeTheCallReturns) {
  constexpr std::size_t kHelpers[] = {0, 1, 3, 8, 40};
  struct Case {
    const char* name;
    HelperPool* pool;
  };
  // Pools live as long as the process; held in statics so that the leak
  // checker sees them reachable, the one without threads included.
  static HelperPool* const no_threads = new HelperPool("vornatestnone", 0);
  static HelperPool* const one_thread = new HelperPool("vornatestone", 1);
  static HelperPool* const three_threads = new HelperPool("vornatestthree", 3);
  const Case cases[] = {
      {"default ceiling", &test_pool()},
      {"no threads", no_threads},
      {"one thread", one_thread},
      {"three threads", three_threads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < 6; ++caller) {
      callers.emplace_back([&, caller] {
        for (int round = 0; round < 40; ++round) {
          const std::size_t pieces = static_cast<std::size_t>(1 + (caller * 7 + round) % 23);
          std::vector<int> done(pieces, 0);
          std::atomic<std::size_t> next{0};
          const std::function<void()> share = [&] {
            for (std::size_t i = next.fetch_add(1); i < pieces; i = next.fetch_add(1)) {
              if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
              ++done[i];
            }
          };
          const std::size_t helpers = kHelpers[(caller + round) % std::size(kHelpers)];
          if ((caller + round / 5) % 2 == 0) {
            c.pool->run(share, helpers);
          } else {
            c.pool->run_on_helpers(share, helpers);
          }
          for (const int d : done) {
            if (d != 1) ++wrong;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// Six callers at once, each asking for more helpers than the ceiling: the
// pool's threads are kept, never more of them than the ceiling in all and
// never more of them inside calls at once, and they do come.
TEST(HelperPoolTest, TheThreadsNeverOutnumberTheCeiling) {
  for (const std::size_t ceiling : {1u, 3u}) {
    SCOPED_TRACE(ceiling);
    HelperPool& pool = *new HelperPool("vornatestcap", ceiling);
    std::mutex m;
    std::set<std::thread::id> callers_ids;
    std::set<std::thread::id> helper_ids;
    std::atomic<std::size_t> helpers_inside{0};
    std::atomic<std::size_t> most_inside{0};
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 6; ++caller) {
      callers.emplace_back([&] {
        const auto self = std::this_thread::get_id();
        {
          std::lock_guard lock(m);
          callers_ids.insert(self);
        }
        for (int round = 0; round < 20; ++round) {
          std::atomic<std::size_t> next{0};
          std::atomic<int> done{0};
          const std::function<void()> share = [&] {
            const bool helper = std::this_thread::get_id() != self;
            if (helper) {
              const std::size_t now = ++helpers_inside;
              std::size_t most = most_inside.load();
              while (now > most && !most_inside.compare_exchange_weak(most, now)) {
              }
              std::lock_guard lock(m);
              helper_ids.insert(std::this_thread::get_id());
            }
            for (std::size_t i = next.fetch_add(1); i < 24; i = next.fetch_add(1)) {
              std::this_thread::sleep_for(std::chrono::microseconds(300));
              ++done;
            }
            if (helper) --helpers_inside;
          };
          pool.run(share, 8);
          EXPECT_EQ(done.load(), 24);
        }
      });
    }
    for (auto& t : callers) t.join();
    for (const auto& id : callers_ids) EXPECT_EQ(helper_ids.count(id), 0u);
    EXPECT_EQ(helper_ids.size(), ceiling);
    EXPECT_LE(most_inside.load(), ceiling);
  }
}

// Without a ceiling given, a pool has one thread fewer than the cores the
// process may run on, counted from its affinity: a process pinned to two
// cores gets one helper thread however many the machine has.
TEST(HelperPoolTest, TheDefaultCeilingIsOneFewerThanTheUsableCores) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two usable cores";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &two);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  HelperPool& pool = *new HelperPool("vornatestpin");
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        std::atomic<std::size_t> next{0};
        const std::function<void()> share = [&] {
          for (std::size_t i = next.fetch_add(1); i < 16; i = next.fetch_add(1)) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
          std::lock_guard lock(m);
          ids.insert(std::this_thread::get_id());
        };
        pool.run(share, 8);
      }
    });
  }
  for (auto& t : callers) t.join();
  // The four callers and the one helper thread.
  EXPECT_EQ(ids.size(), 5u);
}

// A gate that threads wait at until it opens (bounded, so that a fault
// shows as a failure rather than a hang).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(_m);
      _open = true;
    }
    _cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(_m);
    _cv.wait_for(lock, std::chrono::seconds(20), [&] { return _open; });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _open = false;
};

// Waits (bounded) until `count` reaches `at_least`.
void await_count(const std::atomic<int>& count, int at_least) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.load() < at_least && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// With the pool's one thread held by a call that does not end, another
// call still runs: its caller does its pieces itself rather than wait for
// the thread. Once the thread is free it joins the oldest call that still
// has pieces, not the newest, and leaves it for the next once the oldest's
// pieces are all taken.
TEST(HelperPoolTest, AFreeThreadJoinsTheOldestCallWithPiecesLeftAndNoCallerWaitsForIt) {
  HelperPool& pool = *new HelperPool("vornatestturn", 1);
  std::mutex m;
  std::vector<std::pair<char, std::thread::id>> log;  // (call, thread) per piece, in order
  Gate a_gate;
  std::atomic<int> a_inside{0};
  // Call A: two pieces, each waiting at the gate, so the caller and the
  // pool's thread both stay inside it.
  std::atomic<std::size_t> a_next{0};
  const std::function<void()> a_share = [&] {
    for (std::size_t i = a_next.fetch_add(1); i < 2; i = a_next.fetch_add(1)) {
      {
        std::lock_guard lock(m);
        log.emplace_back('A', std::this_thread::get_id());
      }
      ++a_inside;
      a_gate.wait();
    }
  };
  std::thread a_caller([&] { pool.run(a_share, 1); });
  const std::thread::id a_caller_id = a_caller.get_id();
  await_count(a_inside, 2);
  ASSERT_EQ(a_inside.load(), 2) << "the pool's thread did not join the first call";

  // A call beside it ends with its caller alone.
  {
    std::atomic<std::size_t> next{0};
    std::atomic<int> done{0};
    const std::function<void()> share = [&] {
      for (std::size_t i = next.fetch_add(1); i < 10; i = next.fetch_add(1)) ++done;
    };
    auto ended = std::async(std::launch::async, [&] { pool.run(share, 1); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a call waited for the busy thread";
    EXPECT_EQ(done.load(), 10);
  }

  // Calls B then C: each caller stays in its first piece, leaving four.
  struct Waiting {
    char name = 0;
    Gate gate;
    std::atomic<std::size_t> next{0};
    std::atomic<int> started{0};
    std::vector<int> done = std::vector<int>(5, 0);
    std::function<void()> share;
  };
  Waiting b, c;
  b.name = 'B';
  c.name = 'C';
  std::vector<std::thread> waiting_callers;
  for (Waiting* w : {&b, &c}) {
    w->share = [&, w] {
      for (std::size_t i = w->next.fetch_add(1); i < 5; i = w->next.fetch_add(1)) {
        {
          std::lock_guard lock(m);
          log.emplace_back(w->name, std::this_thread::get_id());
        }
        ++w->done[i];
        if (i == 0) {
          ++w->started;
          w->gate.wait();
        }
      }
    };
    waiting_callers.emplace_back([&, w] { pool.run(w->share, 1); });
    await_count(w->started, 1);
  }
  a_gate.open();
  a_caller.join();
  await_count(c.started, 1);
  // The thread does B's four pieces, then C's.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::lock_guard lock(m);
    if (log.size() >= 2 + 10) break;
  }
  b.gate.open();
  c.gate.open();
  for (auto& t : waiting_callers) t.join();

  std::thread::id helper;
  std::string order;
  for (const auto& [call, thread] : log) {
    if (call == 'A' && thread != a_caller_id) helper = thread;
  }
  for (const auto& [call, thread] : log) {
    if (call != 'A' && thread == helper) order += call;
  }
  EXPECT_EQ(order, "BBBBCCCC");
  for (const Waiting* w : {&b, &c}) {
    SCOPED_TRACE(w->name);
    EXPECT_EQ(w->done, std::vector<int>(5, 1));
  }
}

// The helpers a call asks for come (the pool starts them when none is
// free), run beside the caller under the pool's name, and the call waits
// for the ones that joined.
TEST(HelperPoolTest, HelpersComeUnderThePoolsNameAndAreWaitedFor) {
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
  const std::function<void()> share = [&] {
    ++inside;
    // Until all three are in (bounded, so a failure shows as a count
    // rather than a hang).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inside.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    {
      std::lock_guard lock(m);
      names.insert(current_thread_name());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++left;
  };
  // A pool of its own with room for both: the default pool's ceiling
  // follows the cores, one helper on a two-core machine.
  static HelperPool* const pool = new HelperPool("vornatesttwo", 2);
  set_thread_name("vornatestcall");
  pool->run(share, 2);
  EXPECT_EQ(inside.load(), 3);
  EXPECT_EQ(left.load(), 3);
  EXPECT_EQ(names, (std::set<std::string>{"vornatestcall", "vornatesttwo"}));
}

// run_on_helpers leaves the work to the pool's threads: the caller does no
// piece of it, and they run at the pool's lower priority. A share that
// itself calls run_on_helpers on the same pool does its pieces on its own
// thread rather than wait for threads that are all busy with the outer call.
TEST(HelperPoolTest, RunOnHelpersLeavesTheWorkToThePoolsLowerPriorityThreads) {
  constexpr int kNice = 3;
  HelperPool& pool = *new HelperPool("vornatestnice", 2, kNice);
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  if (own + kNice > 19) GTEST_SKIP() << "the process already runs at the lowest priority";
  std::mutex m;
  std::set<std::thread::id> workers;
  std::set<int> priorities;
  std::atomic<int> inner_done{0};
  std::atomic<std::size_t> next{0};
  const std::function<void()> share = [&] {
    for (std::size_t i = next.fetch_add(1); i < 12; i = next.fetch_add(1)) {
      std::atomic<std::size_t> inner_next{0};
      const std::function<void()> inner = [&] {
        for (std::size_t j = inner_next.fetch_add(1); j < 3; j = inner_next.fetch_add(1)) ++inner_done;
      };
      pool.run_on_helpers(inner, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(m);
      workers.insert(std::this_thread::get_id());
      priorities.insert(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    }
  };
  pool.run_on_helpers(share, 2);
  EXPECT_GE(next.load(), 12u);
  EXPECT_EQ(inner_done.load(), 12 * 3);
  EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u) << "the caller did a piece";
  EXPECT_FALSE(workers.empty());
  EXPECT_EQ(priorities, (std::set<int>{own + kNice}));
}

}  // namespace
}  // namespace vorna
